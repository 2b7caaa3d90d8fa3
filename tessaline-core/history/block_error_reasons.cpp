/*
 * Looks up a refusal number in one flat switch over string literals, so nothing is allocated and
 * the returned view stays valid for the whole life of the program. A caller has to test for the
 * empty view before building a sentence: 33 gives a phrase, 27 gives nothing.
 */
#include "history/block_error_reasons.hpp"

namespace tessaline::history {

std::string_view block_error_reason(std::uint32_t error) {
    switch (error) {
        case 1: return "a word that does not begin with a letter";
        case 2: return "a word without a number, or a badly written number";
        case 20: return "a command or word it does not support";
        case 21: return "two commands of one modal group";
        case 22: return "a feed move before any feed rate is set";
        case 23: return "a command number with a fraction it does not know";
        case 24: return "two commands that both use the axis words";
        case 25: return "a repeated word";
        case 26: return "a command without the axis words it needs";
        case 28: return "a command without the value word it needs";
        case 29: return "a coordinate system it does not have";
        case 30: return "G53 with a motion other than G0 or G1";
        case 31: return "axis words while motion is cancelled (G80)";
        case 32: return "an arc without an axis word in its plane";
        case 33: return "a target the move cannot reach";
        case 34: return "an arc radius that cannot join its two ends";
        case 35: return "an arc without a centre offset in its plane";
        case 36: return "words that no command of the line uses";
        case 37: return "G43.1 with an X or Y word";
        // The gaps in the list, 3 to 19 and 27, end here together with 0 and everything above 37.
        default: return {};
    }
}

}  // namespace tessaline::history
