#pragma once
// The check's problems as every medium reports them: each medium keeps a
// table of its own, a row for each problem (its line, with {placeholders} for
// what a finding fills in, and its repair); what a finding fills in, the
// filling in, and a problem found as the programs take it are shared.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

// The text that stands for {name} in a row's line.
struct problem_value {
    std::string_view name;
    std::string text;
};
using problem_values = std::vector<problem_value>;

// A name as the lines print it: anything but printable ASCII shows as '?', so
// that a damaged name cannot break the one line per problem.
std::string printable(std::span<const std::uint8_t> name);

// "17 and 40", "17, 40 and 52".
std::string listed(const std::vector<std::string>& items);

// `text` with each {name} replaced by the value of that name.
std::string fill_in(std::string_view text, std::span<const problem_value> values);

// One problem that a medium's check found, as the programs take it: the line
// that reports it, whether the medium's repair heals it, and whether it leaves
// the medium as writable as dskport finds it (a leftover that a QL leaves
// behind, which dskport's own writes pass by: dskport-mount writes past it).
struct found_problem {
    std::string line;
    bool repairable = false;
    bool leftover = false;
};

} // namespace dskport
