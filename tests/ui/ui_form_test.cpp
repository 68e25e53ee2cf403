// The page form's own JSON reader (ParseForm) against nlohmann::json, which read the form before:
// for each body, the reader must accept exactly the texts nlohmann accepts as an object, and
// decode every field to the same text.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tools/halvoro/ui/UiForm.h"

namespace halvoro::ui::form_test {
namespace {

using nlohmann::json;

constexpr char kWholeForm[] = "the form must be sent as a JSON object";

// A good form whose password member is `password` (JSON text, as written in the body) and with
// `extra` (JSON text, may be empty) before the closing brace.
std::string Body(const std::string& password, const std::string& extra = {}) {
  return R"({"hostname":"127.0.0.1","port":"4550","macAddress":"02:00:5E:10:00:01","password":)" + password +
         R"(,"route":"10.26.0.0","routeSubnet":"255.255.255.0","direct":false)" + extra + "}";
}

TEST(UiForm, ReadsTheJsonThatTheJsonLibraryReadsAndDecodesTheSameText) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"plain", Body(R"("pa55word")")},
      {"every escape", Body(R"("q\"b\\s\/b\bf\fn\nr\rt\t")")},
      {"unicode escapes", Body(R"("\u00e9\u20AC\ud83d\ude00")")},
      {"raw UTF-8", Body("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"")},
      {"whitespace around everything", " \t\r\n" + Body(R"( "pw" )") + " \n"},
      {"byte order mark", "\xEF\xBB\xBF" + Body(R"("pw")")},
      {"later key wins", Body(R"("first")", R"(,"password":"second")")},
      {"nested values are checked and dropped", Body(R"("pw")", R"(,"x":[1,-2.5e+3,{"a":[true,null]},"s"],"y":{})")},
      {"numbers", Body(R"("pw")", R"(,"n":[0,-0,1.0,1e9,1E-9,123456789])")},
      {"empty object", "{}"},
      // Refused by both.
      {"not JSON", "not json"},
      {"an array", "[1,2]"},
      {"a string", R"("pw")"},
      {"empty", ""},
      {"trailing text", Body(R"("pw")") + "x"},
      {"two objects", Body(R"("pw")") + "{}"},
      {"unterminated string", R"({"password":"pw)"},
      {"raw control character", Body("\"p\x01w\"")},
      {"raw line feed", Body("\"p\nw\"")},
      {"unknown escape", Body(R"("p\qw")")},
      {"short unicode escape", Body(R"("\u00e")")},
      {"lone high surrogate", Body(R"("\ud83dx")")},
      {"lone low surrogate", Body(R"("\ude00")")},
      {"high surrogate and no low", Body(R"("\ud83d\u0041")")},
      {"invalid UTF-8 byte", Body("\"p\xFFw\"")},
      {"overlong UTF-8", Body("\"\xC0\xAF\"")},
      {"UTF-8 surrogate", Body("\"\xED\xA0\x80\"")},
      {"truncated UTF-8", Body("\"\xE2\x82\"")},
      {"leading zero", Body(R"("pw")", R"(,"n":01)")},
      {"bare minus", Body(R"("pw")", R"(,"n":-)")},
      {"dot without digits", Body(R"("pw")", R"(,"n":1.)")},
      {"exponent without digits", Body(R"("pw")", R"(,"n":1e)")},
      {"trailing comma", Body(R"("pw")", ",")},
      {"missing colon", R"({"password" "pw"})"},
      {"single quotes", R"({'password':'pw'})"},
      {"misspelt literal", Body(R"("pw")", R"(,"d":tru)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json expected = json::parse(c.body, nullptr, false);
    const bool accepted = !expected.is_discarded() && expected.is_object();
    const FormResult result = ParseForm(c.body, SecretText());
    const bool wholeFormRefused = result.error && result.error->field.empty() && result.error->message == kWholeForm;
    EXPECT_EQ(!wholeFormRefused, accepted);
    if (!accepted || !expected.contains("password")) continue;
    ASSERT_TRUE(result.params.has_value()) << (result.error ? result.error->field : "");
    EXPECT_TRUE(result.params->password == expected["password"].get<std::string>());  // no value printed
    EXPECT_EQ(result.params->host, expected["hostname"].get<std::string>());
    EXPECT_EQ(result.params->routeSubnet, expected["routeSubnet"].get<std::string>());
  }
}

TEST(UiForm, DeeplyNestedValuesAreRefusedAsNotAForm) {
  // The form is flat; the reader's recursion stops at 64 levels.
  const std::string deep = Body(R"("pw")", R"(,"x":)" + std::string(100, '[') + std::string(100, ']'));
  const FormResult result = ParseForm(deep, SecretText());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->message, kWholeForm);
  const std::string shallow = Body(R"("pw")", R"(,"x":)" + std::string(32, '[') + std::string(32, ']'));
  EXPECT_TRUE(ParseForm(shallow, SecretText()).params.has_value());
}

TEST(UiForm, AnEmptyPasswordFieldTakesTheStoredOne) {
  const SecretText stored("stored-pw");
  for (const char* field : {R"("")", "null"}) {
    SCOPED_TRACE(field);
    const FormResult result = ParseForm(Body(field), stored);
    ASSERT_TRUE(result.params.has_value());
    EXPECT_TRUE(result.params->password == "stored-pw");
  }
  const std::string withoutPassword =
      R"({"hostname":"127.0.0.1","port":"4550","macAddress":"02:00:5E:10:00:01"})";
  EXPECT_TRUE(ParseForm(withoutPassword, stored).params->password == "stored-pw");
  EXPECT_EQ(ParseForm(withoutPassword, SecretText()).error->field, "password");
}

}  // namespace
}  // namespace halvoro::ui::form_test
