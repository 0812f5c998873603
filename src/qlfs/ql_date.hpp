#pragma once
// QL dates, as directory entries hold them: seconds since 1 January 1961
// 00:00 in the local time of the machine that set them, a 32-bit count that
// wraps. A QL date names a time of day on the calendar, not a moment.

#include <cstdint>
#include <ctime>

namespace dskport {

// The calendar date and time of day that a QL date names, in the fields of a
// std::tm: tm_year (since 1900), tm_mon (0 to 11), tm_mday, tm_hour, tm_min,
// tm_sec; the others are zero.
std::tm calendar_of(std::uint32_t ql_date);

// The QL date that names this calendar date and time of day (the same
// fields), cut to 32 bits.
std::uint32_t ql_date_of(const std::tm& calendar);

// The seconds from the QL's epoch, 1961-01-01, to 1970-01-01.
inline constexpr std::int64_t unix_to_ql_epoch = 283996800;

} // namespace dskport
