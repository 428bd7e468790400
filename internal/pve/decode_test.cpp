/*
 * Tests the pve answer decoders against literal JSON answers: each table case runs a decoder and
 * compares the records, flattened into Rows, or checks the error text for one phrase. The guest
 * cases cover member matching by letter case and order, null, the 64-bit limits, invalid UTF-8 and
 * numbers no double can hold, and which reason a rejected answer reports. The Trickle stream
 * buffer hands out an answer one byte per read, so the stream overloads can be compared with the
 * string_view overloads on the same text. The backup, node, task, log and configuration decoders
 * get smaller tables of their own.
 */
#include "internal/pve/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace idlewarden::pve {
namespace {

using ::testing::HasSubstr;

// A guest's fields in order: VMID, Name, Type, Status, Uptime, Node.
using Row = std::tuple<int64_t, std::string, std::string, std::string, int64_t, std::string>;

// Flattens a guest into a Row so that a whole result list compares with one EXPECT_EQ and prints
// field by field on a mismatch; Pool and Lock are not in it and get their own tests.
Row row(const GuestStatus& g) { return {g.VMID, g.Name, g.Type, g.Status, g.Uptime, g.Node}; }

std::vector<Row> rows(const std::vector<GuestStatus>& guests) {
  std::vector<Row> out;
  for (const auto& g : guests) out.push_back(row(g));
  return out;
}

// A rejected answer names its reason. An empty want stands for an answer
// without any value: it fails with the JSON reader's own reason, whose
// wording is the library's, not a claim about a value's kind.
void expectReason(const base::Error& error, const std::string& want) {
  if (want.empty()) {
    EXPECT_FALSE(error.Text().empty());
    EXPECT_THAT(error.Text(), ::testing::Not(HasSubstr("die Antwort ist")));
    return;
  }
  // A substring match, so a case pins the part of the reason that matters and tolerates the rest
  // of the text.
  EXPECT_THAT(error.Text(), HasSubstr(want));
}

// A guest that sets only VMID, Name and Uptime; Type, Status and Node stay empty, as they do when
// the answer has no such members.
Row guest(int64_t vmid, std::string name = "", int64_t uptime = 0) {
  return {vmid, std::move(name), "", "", uptime, ""};
}

TEST(DecodeClusterGuests, ReadsTheMembersByTheRules) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<Row> want;
  };
  // Worked matching cases: with "vmid":1 then "VMID":2 the exact spelling wins although it came
  // first, giving 1; with "VMID":2 then "Vmid":3 neither is exact, so the later one gives 3.
  const Case cases[] = {
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"white space around", " \t\r\n[ ]\n", {}},
      {"all fields, unknown members skipped",
       R"([{"vmid":100,"name":"web","type":"qemu","status":"running","uptime":42,"node":"pve1",)"
       R"("cpu":0.25,"tags":["a",{"b":null}],"template":false,"maxmem":1e9}])",
       {{100, "web", "qemu", "running", 42, "pve1"}}},
      {"letter case ignored", R"([{"VMID":7,"Name":"db","UpTime":3}])", {guest(7, "db", 3)}},
      {"later duplicate wins", R"([{"vmid":1,"vmid":2}])", {guest(2)}},
      {"exact spelling beats a later folded one", R"([{"vmid":1,"VMID":2}])", {guest(1)}},
      {"exact spelling beats an earlier folded one", R"([{"VMID":2,"vmid":1}])", {guest(1)}},
      {"later of two folded ones wins", R"([{"VMID":2,"Vmid":3}])", {guest(3)}},
      {"null keeps the zero value", R"([{"vmid":null,"name":null}])", {guest(0)}},
      {"a later null counts", R"([{"vmid":5,"vmid":null}])", {guest(0)}},
      {"64-bit limits", R"([{"vmid":9223372036854775807},{"vmid":-9223372036854775808}])",
       {guest(INT64_MAX), guest(INT64_MIN)}},
      {"records keep answer order", R"([{"vmid":3},{"vmid":1},{"vmid":3}])",
       {guest(3), guest(1), guest(3)}},
      {"invalid UTF-8 becomes U+FFFD", "[{\"name\":\"a\xff\xc3(b\"}]",
       {guest(0, "a\uFFFD\uFFFD(b")}},
      {"escapes are decoded", R"([{"name":"a\"\u00e4\n"}])", {guest(0, "a\"\u00e4\n")}},
      {"long s and Kelvin sign fold to s and k", "[{\"\u017Ftatus\":\"x\",\"\u212Aey\":1}]",
       {{0, "", "", "x", 0, ""}}},
      {"numbers beyond a double in skipped members",
       R"([{"maxmem":1e999,"vmid":1,"x":[-1e400,{"y":1}],"z":)" + std::string(400, '9') + "}]",
       {guest(1)}},
  };
  // All cases share one assertion site, so SCOPED_TRACE tags every failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeClusterGuests(c.json);
    // ASSERT ends this case before *got is read from a failed result, and prints the reason with
    // the failure.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(rows(*got), c.want);
  }
}

TEST(DecodeClusterGuests, RejectsAnythingElse) {
  struct Case {
    const char* name;
    std::string json;
    std::string wantInError;
  };
  // An empty wantInError marks answers that hold no value at all. The others are pieces of the
  // reason; elements count from 1, so in "[{},1]" the number at index 1 is named "Element 2".
  const Case cases[] = {
      {"empty text", "", ""},
      {"blanks only", "  \n", ""},
      {"warning before the value", "Warning: something\n[]", "syntax error"},
      {"text after the value", "[] x", "syntax error"},
      {"two values", "[]\n[]", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "Byte-Order-Mark"},
      {"object at the top", "{}", "die Antwort ist ein Objekt, erwartet wird ein Array"},
      {"string at the top", R"("x")", "die Antwort ist ein Text, erwartet wird ein Array"},
      {"element not an object", R"([{},1])", "Element 2 ist eine Zahl, erwartet wird ein Objekt"},
      {"fraction as element", "[0.5]", "Element 1 ist die Zahl 0.5, erwartet wird ein Objekt"},
      {"null element", "[null]", "Element 1 ist null, erwartet wird ein Objekt"},
      {"array element", "[[]]", "Element 1 ist ein Array, erwartet wird ein Objekt"},
      {"integer as string", R"([{"vmid":"100"}])", R"(Mitglied "vmid" ist ein Text, erwartet wird eine ganze Zahl)"},
      {"fraction", R"([{"uptime":12.5}])", R"(Mitglied "uptime" ist die Zahl 12.5, erwartet wird eine ganze Zahl)"},
      {"whole fraction", R"([{"uptime":12.0}])", "die Zahl 12.0"},
      {"exponent", R"([{"vmid":1e2}])", "die Zahl 1e2"},
      {"beyond a double", R"([{"maxmem":1e999,"vmid":1e999}])", "die Zahl 1e999"},
      {"beyond a double at the top", "1e999", "die Antwort ist die Zahl 1e999"},
      {"above int64", R"([{"vmid":9223372036854775808}])", "die Zahl 9223372036854775808"},
      {"below int64", R"([{"vmid":-9223372036854775809}])", "die Zahl -9223372036854775809"},
      {"boolean", R"([{"vmid":true}])", "ist ein Wahrheitswert"},
      {"object", R"([{"vmid":{}}])", "ist ein Objekt"},
      {"array", R"([{"vmid":[1]}])", "ist ein Array"},
      {"number as text", R"([{"name":5}])", R"(Mitglied "name" ist eine Zahl, erwartet wird ein Text)"},
      {"folded spelling read too", R"([{"NODE":1}])", R"(Mitglied "node")"},
      {"wrong kind that a later member would replace", R"([{"vmid":"x","vmid":1}])", "vmid"},
      {"later element fails all", R"([{"vmid":1},{"uptime":0.5}])", "uptime"},
      {"broken later on", R"([{"vmid":1},)", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeClusterGuests(c.json);
    ASSERT_FALSE(got);
    expectReason(got.error(), c.wantInError);
  }
}

// The rows of a decoded answer, or its error text.
using Outcome = std::variant<std::vector<Row>, std::string>;

// Makes a result one comparable value, so one EXPECT_EQ checks that two answers give the same
// records or the very same error text.
Outcome outcome(const std::expected<std::vector<GuestStatus>, base::Error>& got) {
  if (!got) return got.error().Text();
  return rows(*got);
}

// Members nobody reads are skipped by the parser, yet the answer must
// still be one JSON value: a broken member fails it wherever it stands.
TEST(DecodeClusterGuests, RefusesBrokenMembersThatNobodyReads) {
  // 100000 open brackets followed by as many closing ones, placed in a skipped member; this case
  // must still decode.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // Every broken case keeps "vmid":1 after the broken member, so a decoder that stopped checking a
  // member it has no use for would return a record here instead of failing.
  const Case cases[] = {
      {"missing element in an array", R"([{"x":[1,,2],"vmid":1}])", false},
      {"missing value", R"([{"x":,"vmid":1}])", false},
      {"missing colon", R"([{"x" 1,"vmid":1}])", false},
      {"trailing comma", R"([{"x":{"a":1,},"vmid":1}])", false},
      {"bracket of the wrong kind", R"([{"x":[1},"vmid":1}])", false},
      {"broken literal", R"([{"x":tru,"vmid":1}])", false},
      {"leading zero", R"([{"x":01,"vmid":1}])", false},
      {"fraction without digits", R"([{"x":1.,"vmid":1}])", false},
      {"unknown escape", R"([{"x":"\q","vmid":1}])", false},
      {"short escape of a code point", R"([{"x":"\u12","vmid":1}])", false},
      {"low surrogate alone", R"([{"x":"\udc00","vmid":1}])", false},
      {"high surrogate alone", R"([{"x":"\ud800 ","vmid":1}])", false},
      {"control character in a text", "[{\"x\":\"a\tb\",\"vmid\":1}]", false},
      {"surrogate pair", R"([{"x":"\ud83d\ude00","vmid":1}])", true},
      {"deep nesting", R"([{"x":)" + deep + R"(,"vmid":1}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeClusterGuests(c.json);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(rows(*got), std::vector<Row>{guest(1)});
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr("syntax error"));
    }
  }
}

// A long answer is read in parts; records and the numbering of elements
// run on across them, and an earlier failure counts before a later one.
TEST(DecodeClusterGuests, ReadsALongAnswerWhole) {
  // 20000 records of about 50 bytes each make roughly a megabyte of text.
  constexpr int kGuests = 20000;
  std::string json = "[";
  std::vector<Row> want;
  for (int i = 0; i < kGuests; ++i) {
    json += fmt::format(R"({}{{"vmid":{},"name":"g{}","cpu":0.5,"tags":["a","b"]}})", i ? "," : "", i, i);
    want.push_back(guest(i, fmt::format("g{}", i)));
  }
  auto got = DecodeClusterGuests(json + "]");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(rows(*got), want);

  // The appended ",7]" is element 20001, so the reason proves that the element count ran on across
  // every earlier record.
  EXPECT_EQ(outcome(DecodeClusterGuests(json + ",7]")),
            Outcome(fmt::format("Element {} ist eine Zahl, erwartet wird ein Objekt", kGuests + 1)));
  // The pattern is exactly 11 bytes, as is its replacement; its closing quote keeps "g30" to "g39"
  // from matching. Since the broken ",x]" is appended as well, the earlier wrong kind must be the
  // reported failure, not the later syntax error.
  std::string wrongFirst = json;
  wrongFirst.replace(wrongFirst.find(R"("name":"g3")"), 11, R"("name":3333)");
  EXPECT_EQ(outcome(DecodeClusterGuests(wrongFirst + ",x]")),
            Outcome(std::string(R"(Mitglied "name" ist eine Zahl, erwartet wird ein Text)")));
  // Cut off inside element 20001: the answer fails with a syntax error, although every complete
  // record before it decoded.
  auto broken = DecodeClusterGuests(json + R"(,{"vmid":1)");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), HasSubstr("syntax error"));
}

TEST(DecodeClusterGuests, ReadsNumbersBeyondADoubleAsBefore) {
  const std::string huge(400, '9');
  struct Case {
    const char* name;
    std::string json;
    Outcome want;
  };
  // huge is 400 nines, far above any double. In skipped members such numbers do not fail the
  // answer; in a read member or as an element, the reason quotes the number's own text, e.g.
  // "-1e999" rather than a rounded value.
  const Case cases[] = {
      {"many in skipped members",
       R"([{"a":1e999,"vmid":1,"b":-1E+400},{"c":[1e999,{"d":)" + huge + R"(}],"vmid":2,"e":-)" + huge + "}]",
       std::vector<Row>{guest(1), guest(2)}},
      {"inside strings they are text", R"([{"name":"1e999","x":"\"1e999"},{"name":"a\\\"1e999\\\\","vmid":3}])",
       std::vector<Row>{guest(0, "1e999"), guest(3, R"(a\"1e999\\)")}},
      {"the smallest magnitudes are no trouble", R"([{"x":1e-999,"vmid":4}])", std::vector<Row>{guest(4)}},
      {"in a read member", R"([{"x":1e999},{"uptime":1e999}])",
       std::string(R"(Mitglied "uptime" ist die Zahl 1e999, erwartet wird eine ganze Zahl)")},
      {"a long integer in a read member", R"([{"vmid":)" + huge + "}]",
       R"(Mitglied "vmid" ist die Zahl )" + huge + ", erwartet wird eine ganze Zahl"},
      {"the one that is read is named", R"([{"x":2e999,"vmid":3e999,"y":4e999}])",
       std::string(R"(Mitglied "vmid" ist die Zahl 3e999, erwartet wird eine ganze Zahl)")},
      {"as an element", R"([{"x":1e999},-1e999])",
       std::string("Element 2 ist die Zahl -1e999, erwartet wird ein Objekt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(DecodeClusterGuests(c.json)), c.want);
  }
}

// Hands out one byte per read, as a pipe may: every multi-byte character and
// every number is split across reads.
class Trickle : public std::streambuf {
 public:
  explicit Trickle(std::string_view text) : text(text) {}

 protected:
  // Serves the single byte held in current and fetches the next byte only once the previous one
  // has been taken, so the get area never spans more than one byte.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (pos == text.size()) return traits_type::eof();
    current = text[pos++];
    setg(&current, &current, &current + 1);
    return traits_type::to_int_type(current);
  }
  // Bulk reads such as sgetn also get at most one byte per call. Clearing the get area afterwards
  // makes the next underflow fetch the following byte instead of handing out current a second
  // time.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    if (n == 0 || underflow() == traits_type::eof()) return 0;
    *s = current;
    setg(nullptr, nullptr, nullptr);
    return 1;
  }

 private:
  // Only a view: the text must outlive the buffer, as it does in each test here, where both are
  // locals of the same scope.
  std::string_view text;
  // Index of the next byte to hand out; equal to text.size() once all bytes are out.
  size_t pos = 0;
  // Storage for the one-byte get area that setg points into.
  char current = 0;
};

TEST(DecodeClusterGuests, ReadsAStreamAsItsText) {
  const std::string huge(400, '9');
  // The answers mix valid multi-byte characters, a cut character, an escape before an invalid
  // byte, bytes after the value, broken numbers, a byte-order mark and empty text, so the two
  // overloads must agree on the records and on the exact error text.
  const std::string answers[] = {
      "[{\"name\":\"\u00e4\xe2\x82\xac\xf0\x9f\x98\x80\",\"vmid\":1}]",
      "[{\"name\":\"a\xe2\x82\",\"vmid\":2}]",
      "[{\"name\":\"\\\xff\",\"vmid\":3}]\xc3",
      "[{\"name\":\"\\\"\\\\\",\"x\":1e999,\"vmid\":12345}]",
      R"([{"x":)" + huge + R"(,"uptime":)" + huge + "}]",
      "[{\"vmid\":7} ]  \n",
      "[{\"vmid\":7}] x",
      "[{\"vmid\":-}]",
      "[{\"vmid\":0123}]",
      "\xEF\xBB\xBF[]",
      "",
  };
  for (const auto& json : answers) {
    SCOPED_TRACE(json);
    Trickle bytes(json);
    std::istream in(&bytes);
    EXPECT_EQ(outcome(DecodeClusterGuests(in)), outcome(DecodeClusterGuests(std::string_view(json))));
  }
  // The stream overload on its own reads the same records.
  std::istringstream whole("[{\"vmid\":5,\"name\":\"x\"}]");
  EXPECT_EQ(outcome(DecodeClusterGuests(whole)), Outcome(std::vector<Row>{guest(5, "x")}));
}

TEST(DecodeClusterGuests, ReadsThePoolWhenSet) {
  // The second guest has no pool member, so its Pool stays empty.
  auto got = DecodeClusterGuests(R"([{"vmid":1,"pool":"lab"},{"vmid":2}])");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Pool, "lab");
  EXPECT_EQ((*got)[1].Pool, "");
}

TEST(DecodeClusterGuests, ReadsTheLockWhenSet) {
  auto got = DecodeClusterGuests(R"([{"vmid":1,"lock":"mounted"},{"vmid":2},{"vmid":3,"Lock":"backup"}])");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Lock, "mounted");
  EXPECT_EQ((*got)[1].Lock, "");
  EXPECT_EQ((*got)[2].Lock, "backup");
  // "Lock" in the third record matches by letter case; a boolean lock fails the whole answer, as a
  // wrong kind does in any text field.
  EXPECT_FALSE(DecodeClusterGuests(R"([{"vmid":1,"lock":true}])"));
}

std::vector<std::string> verifications(const std::vector<BackupItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.Verification);
  return out;
}

TEST(DecodeStorageBackups, ReadsTheVerificationStateAndNeverFailsOnIt) {
  struct Case {
    const char* name;
    std::string member;
    std::string want;
  };
  // In "a later shape of another kind counts", the later string replaces the earlier object, so
  // the state is empty rather than "failed".
  const Case cases[] = {
      {"none", "", ""},
      {"failed, with more members", R"("verification":{"upid":"UPID:pbs:1","state":"failed","n":[1]})",
       "failed"},
      {"ok", R"("verification":{"state":"ok"})", "ok"},
      {"any other state as it stands", R"("verification":{"state":"Unknown"})", "Unknown"},
      {"letter case ignored", R"("VERIFICATION":{"State":"failed"})", "failed"},
      {"later duplicate wins", R"("verification":{"state":"ok"},"verification":{"state":"failed"})",
       "failed"},
      {"exact spelling beats a later folded one",
       R"("verification":{"state":"failed"},"Verification":{"state":"ok"})", "failed"},
      {"exact state beats an earlier folded one", R"("verification":{"STATE":"ok","state":"failed"})",
       "failed"},
      {"later state wins", R"("verification":{"state":"ok","state":"failed"})", "failed"},
      {"long s folds to s", "\"verification\":{\"\u017Ftate\":\"failed\"}", "failed"},
      {"a later shape of another kind counts",
       R"("verification":{"state":"failed"},"verification":"ok")", ""},
      {"text", R"("verification":"failed")", ""},
      {"number", R"("verification":1)", ""},
      {"boolean", R"("verification":true)", ""},
      {"array", R"("verification":[{"state":"failed"}])", ""},
      {"null", R"("verification":null)", ""},
      {"empty object", R"("verification":{})", ""},
      {"state not a text", R"("verification":{"state":1.5})", ""},
      {"state an object", R"("verification":{"state":{"state":"failed"}})", ""},
      {"state deeper down", R"("verification":{"x":{"state":"failed"}})", ""},
      {"another member's state", R"("tags":{"state":"failed"})", ""},
      {"numbers beyond a double inside", R"("verification":{"n":1e999,"state":"failed","m":-1e400})",
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's member goes in front of volid and size in the first item, and a second item
    // without verification follows. The checks thus show that a verification neither stops the
    // item's other members from being read nor carries over into the next item.
    const std::string json = "[{" + c.member + (c.member.empty() ? "" : ",") +
                             R"("volid":"pbs:backup/vm/100/2024-05-01T03:00:00Z","size":7},)" +
                             R"({"volid":"pbs:backup/vm/101/2024-05-01T03:00:00Z"}])";
    auto got = DecodeStorageBackups(json);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Verification, c.want);
    EXPECT_EQ((*got)[0].Size, 7);
    // No vmid member is given, so the 100 comes from the volume ID "pbs:backup/vm/100/...".
    EXPECT_EQ((*got)[0].VMID, 100);
    EXPECT_EQ((*got)[1].Verification, "");
  }
}

TEST(DecodeStorageBackups, GivesEachBackupItsOwnVerification) {
  const std::string json =
      R"([{"verification":{"state":"failed"},"vmid":1},{"vmid":2},)"
      R"({"Verification":{"state":"ok"},"vmid":3},{"vmid":4,"verification":{"state":"failed"}}])";
  auto got = DecodeStorageBackups(json);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(verifications(*got), (std::vector<std::string>{"failed", "", "ok", "failed"}));

  // The same answer, streamed one byte at a time, must give the same verifications.
  Trickle bytes(json);
  std::istream in(&bytes);
  auto streamed = DecodeStorageBackups(in);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_EQ(verifications(*streamed), verifications(*got));
}

TEST(DecodeClusterNodes, ReadsNameAndStatus) {
  auto got = DecodeClusterNodes(
      R"([{"id":"node/pve1","node":"pve1","type":"node","status":"online","maxcpu":8},)"
      R"({"id":"node/pve2","node":"pve2","type":"node","status":"offline"}])");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "pve1");
  EXPECT_EQ((*got)[0].Status, "online");
  EXPECT_EQ((*got)[1].Name, "pve2");
  EXPECT_EQ((*got)[1].Status, "offline");
}

TEST(DecodeTaskLog, ReadsTheLinesInOrder) {
  auto got = DecodeTaskLog(R"([{"n":1,"t":"INFO: status = stopped"},{"n":2,"t":"TASK OK"}])");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"INFO: status = stopped", "TASK OK"}));
  // A number for "t" fails, as it does for any text field.
  EXPECT_FALSE(DecodeTaskLog(R"([{"n":1,"t":5}])"));
  // An object at the top fails, although it holds a valid line: the answer must be an array.
  EXPECT_FALSE(DecodeTaskLog(R"({"n":1,"t":"x"})"));
}

TEST(DecodeTasks, ReadsEveryField) {
  auto got = DecodeTasks(
      R"([{"upid":"UPID:pve1:1","node":"pve1","type":"qmstart","id":"100",)"
      R"("starttime":1714532400,"endtime":1714532410,"status":"OK","user":"root@pam"}])");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const TaskItem& t = got->front();
  EXPECT_EQ(t.UPID, "UPID:pve1:1");
  EXPECT_EQ(t.Node, "pve1");
  EXPECT_EQ(t.Type, "qmstart");
  EXPECT_EQ(t.ID, "100");
  EXPECT_EQ(t.StartTime, 1714532400);
  EXPECT_EQ(t.EndTime, 1714532410);
  EXPECT_EQ(t.Status, "OK");
}

TEST(DecodeBackupConfig, ReadsOneString) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // " \n\"\"\n" is an empty JSON string with white space around it and decodes to empty text.
  const Case cases[] = {
      {"lines", R"("boot: order=scsi0\nmemory: 2048\n#qmdump#map:scsi0:drive-scsi0:local:raw:")",
       "boot: order=scsi0\nmemory: 2048\n#qmdump#map:scsi0:drive-scsi0:local:raw:"},
      {"white space around", " \n\"\"\n", ""},
      {"escapes", R"("#caf\u00e9 \"web\"\tx")", "#caf\u00e9 \"web\"\tx"},
      {"invalid UTF-8 becomes U+FFFD", "\"a\xff\"", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBackupConfig(c.json);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    Trickle bytes(c.json);
    std::istream in(&bytes);
    auto streamed = DecodeBackupConfig(in);
    ASSERT_TRUE(streamed) << streamed.error().Text();
    EXPECT_EQ(*streamed, c.want);
  }
}

TEST(DecodeBackupConfig, RejectsAnythingElse) {
  struct Case {
    const char* name;
    std::string json;
    std::string wantInError;
  };
  const Case cases[] = {
      {"empty text", "", ""},
      {"null", "null", "die Antwort ist null, erwartet wird ein Text"},
      {"array", R"(["memory: 2048"])", "die Antwort ist ein Array, erwartet wird ein Text"},
      {"object", R"({"data":"memory: 2048"})", "die Antwort ist ein Objekt, erwartet wird ein Text"},
      {"number", "5", "die Antwort ist eine Zahl, erwartet wird ein Text"},
      {"fraction", "0.5", "die Antwort ist die Zahl 0.5, erwartet wird ein Text"},
      {"beyond a double", "1e999", "die Antwort ist die Zahl 1e999, erwartet wird ein Text"},
      {"boolean", "true", "die Antwort ist ein Wahrheitswert, erwartet wird ein Text"},
      {"text after the value", R"("a" x)", "syntax error"},
      {"two values", R"("a" "b")", "syntax error"},
      {"unterminated", R"("memory: 2048)", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF\"a\"", "Byte-Order-Mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBackupConfig(c.json);
    ASSERT_FALSE(got);
    expectReason(got.error(), c.wantInError);
  }
}

}  // namespace
}  // namespace idlewarden::pve
