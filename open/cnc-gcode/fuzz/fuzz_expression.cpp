// Macro lines from apps and files, as a hostile author would write them: the
// input is split into lines; lines starting with "%" run as statements
// against one context, the others have their brackets substituted. Nothing
// may crash, read out of bounds, recurse without bound or grow without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cnc/gcode/expression.hpp"

using namespace cnc::gcode;

namespace {

ExpressionContext make_context() {
    ExpressionContext context;
    context_set(context, "xmin", Value::number(0));
    context_set(context, "ymax", Value::number(20.5));
    context_set(context, "s", Value::string("text"));
    Object modal;
    modal.push_back({"wcs", Value::string("G55")});
    modal.push_back({"coolant", Value::string("M7\nM8")});
    context_set(context, "modal", Value::object(std::move(modal)));
    context_set(context, "list", Value::array({Value::number(1), Value::null(), Value::string("b")}));
    context_set(context, "mapWCSToPValue", map_wcs_to_p_value_function());
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ExpressionContext context = make_context();
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        if (!line.empty() && line[0] == '%') {
            (void)execute_statement(line.substr(1), context);
        } else {
            auto result = substitute_expressions(line, context);
            // A substituted line is always one line.
            if (result && result->find_first_of("\r\n") != std::string::npos &&
                line.find_first_of("\r\n") == std::string_view::npos) {
                std::abort();
            }
        }
        start = end + 1;
    }
    return 0;
}
