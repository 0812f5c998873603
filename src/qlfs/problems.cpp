/*
 * Builds the text of a problem line: a row's {placeholders} filled in, names made printable and
 * lists joined in words.
 */
#include "qlfs/problems.hpp"

#include <algorithm>

namespace dskport {

std::string fill_in(std::string_view text, std::span<const problem_value> values)
{
    std::string line;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t open = text.find('{', at);
        // Without a closing brace the opening one is plain text: the rest is copied as it stands
        // and the loop ends.
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) {
            line += text.substr(at);
            break;
        }
        line += text.substr(at, open - at);
        const std::string_view name = text.substr(open + 1, close - open - 1);
        const auto value =
            std::find_if(values.begin(), values.end(), [&](const problem_value& v) { return v.name == name; });
        // A name that has no value stays in the line with its braces, so that the gap can be seen.
        line += value == values.end() ? std::string(text.substr(open, close - open + 1)) : value->text;
        at = close + 1;
    }
    return line;
}

std::string printable(std::span<const std::uint8_t> name)
{
    std::string text;
    for (const std::uint8_t c : name) text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return text;
}

std::string listed(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

} // namespace dskport
