/*
 * Runs libyaml's event parser over the whole text before yaml-cpp decodes it, pulling events one
 * at a time. The first parse failure, or the start of a second document, ends the walk with an
 * error; reaching the end of the stream accepts the text.
 */
#include "internal/config/yaml_syntax.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <optional>
#include <string>
#include <utility>

namespace idlewarden::config {

namespace {

class Parser {
 public:
  // libyaml reads the bytes in place, so text must outlive the parser, as it does inside
  // checkYamlSyntax.
  explicit Parser(std::string_view text) {
    ready = yaml_parser_initialize(&parser) != 0;
    if (ready) {
      yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ready) yaml_parser_delete(&parser);
  }

  bool Ready() const { return ready; }

  // The type and start of the next event, or none when the text is not YAML.
  std::optional<std::pair<yaml_event_type_t, yaml_mark_t>> Next() {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) return std::nullopt;
    std::pair next{event.type, event.start_mark};
    yaml_event_delete(&event);
    return next;
  }

  base::Error Failure() const {
    std::string problem = parser.problem ? parser.problem : "unbekannter Fehler";
    if (parser.context) problem += fmt::format(" ({})", parser.context);
    return base::Errorf("Zeile {}, Spalte {}: {}", parser.problem_mark.line + 1,
                        parser.problem_mark.column + 1, problem);
  }

 private:
  yaml_parser_t parser;
  bool ready = false;
};

}  // namespace

std::expected<void, base::Error> checkYamlSyntax(std::string_view text) {
  Parser parser(text);
  if (!parser.Ready()) return std::unexpected(base::Error("YAML-Leser nicht bereit: kein Speicher"));
  bool seenDocument = false;
  for (;;) {
    auto event = parser.Next();
    if (!event) return std::unexpected(parser.Failure());
    auto [type, mark] = *event;
    if (type == YAML_STREAM_END_EVENT) return {};
    if (type != YAML_DOCUMENT_START_EVENT) continue;
    // A text with no document, such as an empty one, passes. A second start is reported at its own
    // line, such as Zeile 2 for a --- on the second line.
    if (seenDocument) {
      return std::unexpected(
          base::Errorf("Zeile {}: ein zweites YAML-Dokument; erlaubt ist nur eines", mark.line + 1));
    }
    seenDocument = true;
  }
}

}  // namespace idlewarden::config
