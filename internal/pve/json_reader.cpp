#include "internal/pve/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal/base/quote.hpp"

namespace idlewarden::pve {

namespace {

constexpr size_t kChunk = 65536;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Bytes that end a run the filter copies unchanged: inside a string the
// quote, the backslash and the start of a multi-byte sequence; outside also
// the start of a number.
struct Stops {
  std::array<bool, 256> inString{};
  std::array<bool, 256> outside{};
  constexpr Stops() {
    for (int c = 0x80; c < 0x100; ++c) inString[c] = outside[c] = true;
    inString['"'] = inString['\\'] = true;
    outside['"'] = outside['-'] = true;
    for (int c = '0'; c <= '9'; ++c) outside[c] = true;
  }
};
constexpr Stops kStops;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether nlohmann, which reads a number with strtod in the C locale, would
// get an infinity. Only an exponent or some 309 digits reach that far, so
// most numbers need no conversion.
bool beyondDouble(const std::string& text) {
  if (text.size() < 300 && text.find_first_of("eE") == std::string::npos) return false;
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return !std::isfinite(strtod_l(text.c_str(), nullptr, c));
}

}  // namespace

AnswerFilter::AnswerFilter(std::streambuf& source) : source(source), in(kChunk) {}

bool AnswerFilter::StartsWithBOM() {
  while (inEnd - inPos < kBOM.size() && fill()) {
  }
  return std::string_view(in.data() + inPos, inEnd - inPos).starts_with(kBOM);
}

std::optional<std::string> AnswerFilter::ReplacedNumber(uint64_t number) {
  if (replaced.empty() || replaced.front().number != number) return std::nullopt;
  std::string text = std::move(replaced.front().text);
  replaced.pop_front();
  return text;
}

AnswerFilter::int_type AnswerFilter::underflow() {
  out.clear();
  filter(false);  // what StartsWithBOM read ahead
  // A number or a multi-byte sequence can take a whole chunk and give no
  // output yet.
  while (out.empty() && !ended) {
    bool more = fill();
    filter(!more);
    if (!more) {
      if (number != Number::None) endNumber();
      ended = true;
    }
  }
  if (out.empty()) return traits_type::eof();
  setg(out.data(), out.data(), out.data() + out.size());
  return traits_type::to_int_type(out.front());
}

// Reads more of the source behind what is left to filter (at most the start
// of a multi-byte sequence); false at the end of the source.
bool AnswerFilter::fill() {
  std::memmove(in.data(), in.data() + inPos, inEnd - inPos);
  inEnd -= inPos;
  inPos = 0;
  std::streamsize n = source.sgetn(in.data() + inEnd, static_cast<std::streamsize>(in.size() - inEnd));
  if (n <= 0) return false;
  inEnd += static_cast<size_t>(n);
  return true;
}

void AnswerFilter::filter(bool sourceEnded) {
  while (inPos < inEnd) {
    if (number != Number::None) {
      if (extendNumber(in[inPos])) {
        ++inPos;
        continue;
      }
      endNumber();
    }
    const auto& stops = inString ? kStops.inString : kStops.outside;
    size_t run = inPos;
    if (escaped && static_cast<unsigned char>(in[run]) < 0x80) {
      escaped = false;
      ++run;
    }
    while (run < inEnd && !stops[static_cast<unsigned char>(in[run])]) ++run;
    out.append(in.data() + inPos, run - inPos);
    inPos = run;
    if (inPos == inEnd) return;
    char c = in[inPos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t taken = takeMultiByte(inPos, sourceEnded);
      if (taken == 0) return;  // the rest of the sequence is still to come
      inPos += taken;
    } else if (c == '"') {
      inString = !inString;
      out += c;
      ++inPos;
    } else if (c == '\\') {
      escaped = true;
      out += c;
      ++inPos;
    } else {
      numberText.clear();
      number = Number::None;
      extendNumber(c);
      ++numbers;
      ++inPos;
    }
  }
}

// Copies the character at `at`, or U+FFFD for its first byte when it is not
// valid UTF-8; returns the bytes used, or 0 when it may continue in bytes not
// read yet.
size_t AnswerFilter::takeMultiByte(size_t at, bool sourceEnded) {
  std::string_view rest(in.data() + at, inEnd - at);
  size_t length = base::DecodeRune(rest).length;
  if (length == 0 && rest.size() < 4 && !sourceEnded) return 0;
  escaped = false;
  if (length == 0) {
    out += kReplacement;
    return 1;
  }
  out.append(rest.substr(0, length));
  return length;
}

// Takes c into the number when JSON's number syntax lets it continue there,
// as nlohmann's reader does.
bool AnswerFilter::extendNumber(char c) {
  Number next = Number::None;
  switch (number) {
    case Number::None:
      next = c == '-' ? Number::Minus : c == '0' ? Number::Zero : Number::Whole;
      break;
    case Number::Minus:
      if (isDigit(c)) next = c == '0' ? Number::Zero : Number::Whole;
      break;
    case Number::Zero:
    case Number::Whole:
      if (number == Number::Whole && isDigit(c)) next = Number::Whole;
      if (c == '.') next = Number::Dot;
      if (c == 'e' || c == 'E') next = Number::E;
      break;
    case Number::Dot:
    case Number::Fraction:
      if (isDigit(c)) next = Number::Fraction;
      if (number == Number::Fraction && (c == 'e' || c == 'E')) next = Number::E;
      break;
    case Number::E:
      if (c == '+' || c == '-') next = Number::ExponentSign;
      if (isDigit(c)) next = Number::Exponent;
      break;
    case Number::ExponentSign:
    case Number::Exponent:
      if (isDigit(c)) next = Number::Exponent;
      break;
  }
  if (next == Number::None) return false;
  number = next;
  numberText += c;
  return true;
}

// A number that nlohmann will reject as malformed goes on unchanged, so that
// its message shows it.
void AnswerFilter::endNumber() {
  bool complete = number == Number::Zero || number == Number::Whole || number == Number::Fraction ||
                  number == Number::Exponent;
  number = Number::None;
  if (!complete || !beyondDouble(numberText)) {
    out += numberText;
    return;
  }
  out += '0';
  out.append(numberText.size() - 1, ' ');
  replaced.push_back({numbers - 1, std::move(numberText)});
  numberText.clear();
}

std::string syntaxErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace idlewarden::pve
