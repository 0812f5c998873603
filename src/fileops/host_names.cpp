#include "fileops/host_names.hpp"

#include "console/console.hpp"
#include "qlfs/names.hpp"
#include "qlfs/tree.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace dskport {
namespace {

constexpr char escape_mark = '%';
constexpr char hex_digits[] = "0123456789ABCDEF";

bool needs_escape(char c) { return c == '/' || c == '\0' || c == escape_mark; }

void append_escaped(std::string& to, char c)
{
    const auto byte = static_cast<std::uint8_t>(c);
    to += escape_mark;
    to += hex_digits[byte >> 4];
    to += hex_digits[byte & 0x0F];
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool starts_with_but_case(std::span<const std::uint8_t> name, std::string_view prefix)
{
    return name.size() >= prefix.size() && same_name_but_case(name.first(prefix.size()), prefix);
}

std::span<const std::uint8_t> bytes_of(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The names that a folder shows, each folded (folded_name), and the next
// number to try for each name that entries are shown apart from.
struct names_shown {
    std::set<std::string> taken;
    std::map<std::string, std::size_t> next;
};

// The name that a later entry of a folder is shown by when the QL takes its
// name for an earlier one's (or the folder shows an earlier one by its host
// name already): its own name and "_2", or "_3" and on, the first that the QL
// takes for none of the folder's other names. A number tried once for a name
// stays taken, so that the next entry of that name starts after it: a
// directory of thousands of one name costs no more than thousands of names.
std::string name_apart(const std::string& own, names_shown& names)
{
    const std::string folded = folded_name(bytes_of(own));
    std::size_t& k = names.next.try_emplace(folded, 2).first->second;
    for (;; ++k) {
        std::string candidate = own + "_" + std::to_string(k);
        if (names.taken.insert(folded_name(bytes_of(candidate))).second) {
            ++k;
            return candidate;
        }
    }
}

// The entries `members` of the folder (places in t.entries, in slot order) as
// shown_entries shows them, in the same order.
std::vector<shown_entry> shown_among(const ql_tree& t, std::size_t directory, std::span<const std::size_t> members)
{
    const std::string prefix = prefix_of(t, directory);
    std::vector<shown_entry> shown;
    std::set<std::string> hosts;
    std::set<std::string> wholes; // the whole names so far, folded
    for (const std::size_t at : members) {
        const tree_entry& e = t.entries[at];
        std::string own = own_name(t, e, prefix);
        shown_entry s{.entry = e, .own_name = own, .host_name = escape_host_name(own)};
        const bool host_shown = !hosts.insert(s.host_name).second;
        const bool name_shared = !wholes.insert(folded_name(name_of(t, e))).second;
        s.apart = host_shown || name_shared;
        shown.push_back(std::move(s));
    }
    names_shown names;
    for (const shown_entry& s : shown)
        if (!s.apart) names.taken.insert(folded_name(bytes_of(s.own_name)));
    for (shown_entry& s : shown) {
        if (!s.apart) continue;
        s.own_name = name_apart(s.own_name, names);
        s.host_name = escape_host_name(s.own_name);
    }
    return shown;
}

} // namespace

std::string escape_host_name(std::string_view ql_name)
{
    std::string host;
    // "." and ".." name a folder itself and its parent on the host.
    if (ql_name == "." || ql_name == "..") {
        for (const char c : ql_name) append_escaped(host, c);
        return host;
    }
    for (const char c : ql_name) {
        if (needs_escape(c))
            append_escaped(host, c);
        else
            host += c;
    }
    return host;
}

std::optional<std::string> unescape_host_name(std::string_view host_name)
{
    std::string name;
    for (std::size_t i = 0; i < host_name.size(); ++i) {
        if (host_name[i] != escape_mark) {
            name += host_name[i];
            continue;
        }
        if (i + 2 >= host_name.size()) return std::nullopt;
        const int high = hex_value(host_name[i + 1]);
        const int low = hex_value(host_name[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Only the spelling that escape_host_name gives is taken ("%2F", not "%2f";
    // "a", not "%61"), so that no two host names stand for one QL name.
    if (escape_host_name(name) != host_name) return std::nullopt;
    return name;
}

std::string prefix_of(const ql_tree& t, std::size_t directory)
{
    if (directory == root_directory) return {};
    return directory_name(t, directory) + '_';
}

std::string own_name(const ql_tree& t, const tree_entry& e, std::string_view prefix)
{
    const auto whole = printed_name(t, e);
    if (!prefix.empty() && whole.size() > prefix.size() && starts_with_but_case(whole, prefix))
        return std::string(as_text(whole.subspan(prefix.size())));
    return std::string(as_text(whole));
}

std::string shown_name(const ql_tree& t, const tree_entry& e, std::string_view prefix)
{
    return escape_host_name(own_name(t, e, prefix));
}

std::vector<shown_entry> shown_entries(const ql_tree& t, std::size_t directory)
{
    std::vector<std::size_t> members;
    for (std::size_t at = 0; at < t.entries.size(); ++at)
        if (t.entries[at].directory == directory) members.push_back(at);
    return shown_among(t, directory, members);
}

std::vector<shown_entry> shown_tree(const ql_tree& t)
{
    std::map<std::size_t, std::vector<std::size_t>> folders;
    for (std::size_t at = 0; at < t.entries.size(); ++at) folders[t.entries[at].directory].push_back(at);
    std::vector<shown_entry> shown(t.entries.size());
    for (const auto& [directory, members] : folders) {
        std::vector<shown_entry> of_folder = shown_among(t, directory, members);
        for (std::size_t i = 0; i < members.size(); ++i) shown[members[i]] = std::move(of_folder[i]);
    }
    return shown;
}

} // namespace dskport
