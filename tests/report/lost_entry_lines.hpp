#pragma once
// The damage report's line for each file whose entry was lost with its blocks
// whole, as the report's tests and the rescue's expect them.

#include <string>
#include <vector>

namespace qltest {

inline std::string kept_as_lost(const std::vector<int>& numbers)
{
    std::string lines;
    for (const int n : numbers)
        lines += "file " + std::to_string(n) +
                 ": its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_" + std::to_string(n) +
                 "\n";
    return lines;
}

} // namespace qltest
