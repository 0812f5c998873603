#include "qlfs/ql_date.hpp"

namespace dskport {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Days since 1970-01-01 to the civil date, the inverse of days_from_civil.
void civil_from_days(std::int64_t z, std::tm& day)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    day.tm_year = static_cast<int>(y - 1900);
    day.tm_mon = static_cast<int>(m) - 1;
    day.tm_mday = static_cast<int>(d);
}

} // namespace

std::tm calendar_of(std::uint32_t ql_date)
{
    // Counted from 1970 as if the local time were UTC; before 1970 the count is
    // negative and its day the one before.
    const std::int64_t local = std::int64_t{ql_date} - unix_to_ql_epoch;
    std::int64_t days = local / seconds_per_day;
    std::int64_t seconds = local % seconds_per_day;
    if (seconds < 0) {
        seconds += seconds_per_day;
        --days;
    }
    std::tm when{};
    civil_from_days(days, when);
    when.tm_hour = static_cast<int>(seconds / 3600);
    when.tm_min = static_cast<int>(seconds / 60 % 60);
    when.tm_sec = static_cast<int>(seconds % 60);
    return when;
}

std::uint32_t ql_date_of(const std::tm& calendar)
{
    const std::int64_t days =
        days_from_civil(std::int64_t{calendar.tm_year} + 1900, static_cast<unsigned>(calendar.tm_mon + 1),
                        static_cast<unsigned>(calendar.tm_mday));
    const std::int64_t local = days * seconds_per_day + std::int64_t{calendar.tm_hour} * 3600 +
                               std::int64_t{calendar.tm_min} * 60 + calendar.tm_sec;
    // A QL date is a 32-bit count: it wraps, as the emulators' does.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(local + unix_to_ql_epoch));
}

} // namespace dskport
