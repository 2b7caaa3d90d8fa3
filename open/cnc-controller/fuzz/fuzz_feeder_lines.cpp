// Macro text comes from the apps and program lines from files: any bytes.
// Whatever a line expands to, the controller must write exactly one line per
// block (one line feed, at the end) or a single real-time byte, and answer
// every request it was given.

#include "cnc/controller/commands.hpp"
#include "cnc/controller/controller.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace cnc::controller;
namespace io = cnc::io;

namespace {

void check_output(Controller& c) {
    for (const auto& block : c.output) {
        if (block.size() == 1 && block[0] != '\n') continue;
        if (block.empty() || block.back() != '\n') std::abort();
        for (std::size_t i = 0; i + 1 < block.size(); ++i) {
            if (block[i] == '\n' || block[i] == '\r') std::abort();
        }
    }
    c.output.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Controller c = new_machine_controller(ToolChangeSequence{});
    c.link_started(Now{1, 1});
    apply_reply_line(c.machine, parse_grbl_line("<Idle|MPos:1.000,2.000,3.000|WCO:0.000,0.000,0.000>"));

    controller_handle(c, command::FeedLines{{true, 1}, {text}}, Now{1, 1});
    controller_handle(c, command::RunMacro{text, {}}, Now{1, 1});
    for (int i = 0; i < 64 && !c.output.empty(); ++i) {
        check_output(c);
        acknowledge_reply(c, std::nullopt, 2);
        if (c.feeder.hold_reason) controller_handle(c, command::StartFeeder{}, Now{2, 2});
    }
    check_output(c);
    (void)send_command_text(c, text);
    check_output(c);

    // The same text as a program.
    struct Reader final : io::ByteReader {
        std::string bytes;
        std::size_t at = 0;
        io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
            std::size_t n = std::min(buffer.size(), bytes.size() - at);
            for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(bytes[at + i]);
            at += n;
            return n;
        }
    };
    io::ReaderOpener source = [text]() -> io::IoResult<std::unique_ptr<io::ByteReader>> {
        auto reader = std::make_unique<Reader>();
        reader->bytes = text;
        return reader;
    };
    controller_handle(c, command::StopFeeder{}, Now{3, 3});
    controller_handle(c, command::LoadProgram{"fuzz", {}, ProgramSourceHandle{std::move(source), size}}, Now{3, 3});
    controller_handle(c, command::StartProgram{}, Now{3, 3});
    for (int i = 0; i < 256 && !c.output.empty(); ++i) {
        check_output(c);
        acknowledge_reply(c, std::nullopt, 4);
        if (c.workflow == WorkflowState::Paused) controller_handle(c, command::ResumeProgram{}, Now{4, 4});
    }
    check_output(c);
    return 0;
}
