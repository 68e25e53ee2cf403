// The text form of ControlsResourcesVersion, through its type's CreateFromString: names, numbers,
// separators and the errors.
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "HalvoroWindows/metadata/XamlTypeInfoProvider.h"
#include "xaml/Boxing.h"
#include "xaml/winui/ControlsResourcesVersion.h"

namespace {

using apphost_test::CodeOf;
using xaml::winui::ControlsResourcesVersion;

// Runs a table of texts through the enumeration type's CreateFromString and compares the outcome
// with the row. A row holds the text, the expected 32 bits and the expected code, and the bits are
// read only for rows that succeed. The type comes from the metadata provider by name, so the table
// tests the parser that markup attributes reach.
struct ParseCase {
  const char16_t* text;
  std::uint32_t value;          // when code is S_OK
  platform::HRESULT code;
};

// Pieces between commas are trimmed and OR-ed: 1 and 4 give 5, though 4 has no name. Empty pieces
// are skipped, but at least one must remain. Numbers must fit a signed 32-bit integer, so
// 2147483647 passes and 2147483648 gives E_BOUNDS.
const ParseCase kCases[] = {
    {u"Version1", 1, platform::S_OK},
    {u"Version2", 2, platform::S_OK},
    {u"Version1, Version2", 3, platform::S_OK},
    {u"Version1,Version2", 3, platform::S_OK},
    {u"Version1 ,Version2", 3, platform::S_OK},
    {u" 2 ", 2, platform::S_OK},
    {u"\tVersion2\n", 2, platform::S_OK},
    {u"Version1,,Version2", 3, platform::S_OK},
    {u"Version1, ,Version2", 3, platform::S_OK},
    {u",Version2,", 2, platform::S_OK},
    {u"1, 4", 5, platform::S_OK},
    {u"4abc", 4, platform::S_OK},          // digits, then trailing text ignored
    {u"-1", 0xFFFFFFFFu, platform::S_OK},  // a signed number, OR-ed as its 32 bits
    {u"2147483647", 0x7FFFFFFFu, platform::S_OK},
    {u"", 0, platform::E_INVALIDARG},
    {u"   ", 0, platform::E_INVALIDARG},
    {u" , ,, ", 0, platform::E_INVALIDARG},
    {u"Version3", 0, platform::E_INVALIDARG},
    {u"version1", 0, platform::E_INVALIDARG},  // names are case-sensitive
    {u"Version1, Bogus", 0, platform::E_INVALIDARG},
    {u"Version1 Version2", 0, platform::E_INVALIDARG},  // blanks alone do not separate
    {u"2147483648", 0, platform::E_BOUNDS},
    {u"-2147483649", 0, platform::E_BOUNDS},
    {u"99999999999999999999", 0, platform::E_BOUNDS},
};

class EnumerationParseTest : public apphost_test::AppHostTest {};

TEST_F(EnumerationParseTest, ControlsResourcesVersionFromString) {
  auto provider = std::make_shared<HalvoroWindows::XamlTypeInfoProvider>();
  auto type = provider->GetXamlTypeByName(u"Microsoft.UI.Xaml.Controls.ControlsResourcesVersion");
  ASSERT_NE(type, nullptr);
  for (const auto& parse : kCases) {
    SCOPED_TRACE("\"" + platform::ToUtf8(parse.text) + "\"");
    std::shared_ptr<platform::IInspectable> boxed;
    EXPECT_EQ(CodeOf([&] { boxed = type->CreateFromString(parse.text); }), parse.code);
    // A failed parse leaves the box null, so there is nothing to unbox.
    if (parse.code != platform::S_OK) continue;
    // The box must hold the enumeration type itself; a boxed plain integer would not do for a
    // member of that type.
    ASSERT_TRUE(xaml::IsBoxed<ControlsResourcesVersion>(boxed));
    EXPECT_EQ(static_cast<std::uint32_t>(xaml::Unbox<ControlsResourcesVersion>(boxed)), parse.value);
  }
}

}  // namespace
