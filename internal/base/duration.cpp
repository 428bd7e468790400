/*
 * Reads and prints time spans as text with unit suffixes. ParseDuration walks the text piece by
 * piece: leadingInt reads the whole digits, leadingFraction the digits after a point, and findUnit
 * looks the unit up in kUnits. Each piece's nanoseconds are added to a total that must stay within
 * 2^63. FormatDuration picks a unit from the span's size and builds the text with formatFraction
 * and formatHMS; FormatSeconds uses formatHMS for whole seconds.
 */
#include "internal/base/duration.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/base/quote.hpp"

namespace idlewarden::base {

namespace {

// 2^63 is one above the largest positive count, allowed so that the most negative count can be
// read; positive totals are checked against kLimit - 1 at the end.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60 * uint64_t{1000000000}},
    {"h", 3600 * uint64_t{1000000000}},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits; false when the value exceeds 2^63.
bool leadingInt(std::string_view& s, uint64_t& value) {
  value = 0;
  while (!s.empty() && isDigit(s.front())) {
    // Checked before multiplying, so value * 10 cannot wrap.
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s.front() - '0');
    if (value > kLimit) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Reads the digits after a decimal point as value / scale; digits beyond
// what fits are consumed and ignored.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  while (!s.empty() && isDigit(s.front())) {
    uint64_t digit = static_cast<uint64_t>(s.front() - '0');
    s.remove_prefix(1);
    if (overflow) continue;
    // Once a digit no longer fits, later digits are consumed but neither value nor scale changes,
    // so value / scale stays the fraction of the digits kept.
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = value * 10 + digit;
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
}

const Unit* findUnit(std::string_view name) {
  for (const auto& u : kUnits) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

// The fraction of v / 10^prec without trailing zeros (".5"), or nothing when
// it is zero; v is left holding the whole part.
std::string formatFraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

// Seconds always print; minutes and hours print only when the span reaches them. 60 gives "1m0s",
// and 3600 gives "1h0m0s".
std::string formatHMS(uint64_t wholeSeconds, const std::string& fraction) {
  std::string out = fmt::format("{}{}s", wholeSeconds % 60, fraction);
  uint64_t minutes = wholeSeconds / 60;
  if (minutes == 0) return out;
  out = fmt::format("{}m", minutes % 60) + out;
  uint64_t hours = minutes / 60;
  if (hours == 0) return out;
  return fmt::format("{}h", hours) + out;
}

}  // namespace

std::expected<Duration, Error> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return std::unexpected(Errorf("ungueltige Dauer {}", Quote(text))); };
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a lone "0", with or without a sign, may omit the unit; "00" reaches the loop and fails
  // for lack of one.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return invalid();
    size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) return invalid();
    // pre and post tell whether a digit stood before or after the point, so ".5s" and "1.s" pass
    // but ".s" fails.
    bool pre = before != s.size();
    bool post = false;
    uint64_t fraction = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t afterPoint = s.size();
      leadingFraction(s, fraction, scale);
      post = afterPoint != s.size();
    }
    if (!pre && !post) return invalid();

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) unitLength++;
    if (unitLength == 0) {
      return std::unexpected(Errorf("fehlende Einheit in Dauer {}", Quote(text)));
    }
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = findUnit(unitName);
    if (unit == nullptr) {
      return std::unexpected(
          Errorf("unbekannte Einheit {} in Dauer {}", Quote(unitName), Quote(text)));
    }
    // The whole part is checked before multiplying; "2562048h" fails here because 2^63 / 3.6e12 is
    // about 2562047.8.
    if (whole > kLimit / unit->nanos) return invalid();
    uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      // For "1.5h", fraction 5 and scale 10 add 5 * 3.6e12 / 10 = 1.8e12 ns. The cast truncates,
      // so the fraction of "1.000000000000000000001s" adds 1e9 / 1e21 ns, which becomes 0.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanos) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }
  // A negative total may be exactly 2^63; the unsigned subtraction then yields INT64_MIN, as in
  // "-9223372036854775808ns".
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  // A positive total must stay below kLimit, so "9223372036854775808ns" fails here.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // The negation is done in unsigned arithmetic, so INT64_MIN's magnitude 2^63 still fits.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) {
    out = "0s";
  } else if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    // For 1500ns, formatFraction(u, 3) returns ".5" and leaves u = 1, which prints as "1.5µs".
    std::string fraction = formatFraction(u, 3);
    out = fmt::format("{}{}\u00b5s", u, fraction);
  } else if (u < 1000000000) {
    std::string fraction = formatFraction(u, 6);
    out = fmt::format("{}{}ms", u, fraction);
  } else {
    std::string fraction = formatFraction(u, 9);
    out = formatHMS(u, fraction);
  }
  return negative ? "-" + out : out;
}

std::string FormatSeconds(int64_t seconds) {
  bool negative = seconds < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  std::string out = formatHMS(u, "");
  return negative ? "-" + out : out;
}

}  // namespace idlewarden::base
