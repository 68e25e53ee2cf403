#include "tools/halvoro/ui/UiForm.h"

#include <cstdint>
#include <vector>

#include "platform/foundation/Text.h"
#include "tools/halvoro/UpOptions.h"

namespace halvoro::ui {
namespace {

// What a member of the form's object holds, as far as the form cares.
struct Member {
  enum class Kind { Null, String, Boolean, Other };
  std::string key;
  Kind kind = Kind::Null;
  SecretText text;  // Kind::String: the decoded text
  bool boolean = false;
};

// A strict reader of JSON text (RFC 8259: one value, whitespace around it, an optional UTF-8
// byte order mark first, strings in valid UTF-8) that keeps the members of a top-level object.
// Strings are decoded into SecretText; values nested in the object are checked and dropped.
class FormReader {
 public:
  explicit FormReader(std::string_view text) : text_(text) {}

  // The members in order (a later one of the same name wins); false when the text is not JSON or
  // not an object.
  bool ReadObject(std::vector<Member>& members) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    SkipSpace();
    if (!Peek('{')) return false;
    if (!Object(0, &members)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;  // the form is flat; this only bounds the recursion

  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++at_;
    return true;
  }
  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }

  // One value; `member` (top level only) receives what the form needs of it.
  bool Value(int depth, Member* member) {
    SkipSpace();
    if (at_ >= text_.size() || depth > kMaxDepth) return false;
    const char c = text_[at_];
    if (c == '"') {
      SecretText scratch;
      SecretText& out = member ? member->text : scratch;
      if (member) member->kind = Member::Kind::String;
      return String(out);
    }
    if (member) member->kind = Member::Kind::Other;
    if (c == '{') return Object(depth + 1, nullptr);
    if (c == '[') return Array(depth + 1);
    if (c == 't' || c == 'f') {
      const bool value = c == 't';
      if (!Literal(value ? "true" : "false")) return false;
      if (member) {
        member->kind = Member::Kind::Boolean;
        member->boolean = value;
      }
      return true;
    }
    if (c == 'n') {
      if (member) member->kind = Member::Kind::Null;
      return Literal("null");
    }
    return Number();
  }

  bool Object(int depth, std::vector<Member>* members) {
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      SkipSpace();
      SecretText key;
      if (!Peek('"') || !String(key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      if (members) {
        Member member;
        member.key.assign(key.View());
        if (!Value(depth, &member)) return false;
        members->push_back(std::move(member));
      } else if (!Value(depth, nullptr)) {
        return false;
      }
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(int depth) {
    if (!Take('[')) return false;
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      if (!Value(depth, nullptr)) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    Take('-');
    if (Take('0')) {
      // a leading zero stands alone
    } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Hex4(char32_t& unit) {
    if (text_.size() - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void AppendUtf8(SecretText& out, char32_t cp) {
    platform::EncodeUtf8(cp, [&out](char byte) { out.PushBack(byte); });
  }

  // One UTF-8 sequence starting at at_ (its first byte at least 0x80), copied as it is; false
  // for a malformed, overlong or surrogate sequence or one past U+10FFFF.
  bool Utf8Sequence(SecretText& out) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text_[at_ + i]); };
    const std::uint8_t b0 = byte(0);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (text_.size() - at_ < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.Append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  bool String(SecretText& out) {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<std::uint8_t>(c) < 0x20) return false;
      if (static_cast<std::uint8_t>(c) >= 0x80) {
        if (!Utf8Sequence(out)) return false;
        continue;
      }
      ++at_;
      if (c != '\\') {
        out.PushBack(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out.PushBack('"'); break;
        case '\\': out.PushBack('\\'); break;
        case '/': out.PushBack('/'); break;
        case 'b': out.PushBack('\b'); break;
        case 'f': out.PushBack('\f'); break;
        case 'n': out.PushBack('\n'); break;
        case 'r': out.PushBack('\r'); break;
        case 't': out.PushBack('\t'); break;
        case 'u': {
          char32_t unit = 0;
          if (!Hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

const Member* Find(const std::vector<Member>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

FormResult Fail(std::string field, std::string message) {
  return FormResult{std::nullopt, FormError{std::move(field), std::move(message)}};
}

}  // namespace

FormResult ParseForm(std::string_view body, const SecretText& storedPassword) {
  std::vector<Member> members;
  if (!FormReader(body).ReadObject(members)) return Fail("", "the form must be sent as a JSON object");

  // Every text field must be text (absent or null: empty). The tunnel settings document (XML 1.0)
  // cannot carry U+0000 in any value. The password stays in wiped memory until the checks passed.
  TunnelParams params;
  SecretText password;
  struct Field {
    const char* key;
    std::string* target;  // null: the password
  };
  const Field fields[] = {{"hostname", &params.host}, {"port", &params.port},   {"macAddress", &params.mac},
                          {"password", nullptr},      {"route", &params.route}, {"routeSubnet", &params.routeSubnet}};
  for (const auto& field : fields) {
    const Member* member = Find(members, field.key);
    std::string_view text;
    if (member != nullptr && member->kind == Member::Kind::String) {
      text = member->text.View();
    } else if (member != nullptr && member->kind != Member::Kind::Null) {
      return Fail(field.key, std::string(field.key) + " must be text");
    }
    if (text.find('\0') != std::string_view::npos) return Fail(field.key, std::string(field.key) + " holds a NUL character");
    if (field.target != nullptr) {
      field.target->assign(text);
    } else {
      password.Assign(text);
    }
  }
  const Member* direct = Find(members, "direct");
  if (direct != nullptr && direct->kind != Member::Kind::Null && direct->kind != Member::Kind::Boolean) {
    return Fail("direct", "direct must be true or false");
  }
  params.direct = direct != nullptr && direct->kind == Member::Kind::Boolean && direct->boolean;

  if (params.host.empty()) return Fail("hostname", "Server is required");
  if (CheckPort(params.port)) return Fail("port", "Port must be a UDP port number from 1 to 65535");
  if (params.mac.empty()) return Fail("macAddress", "Device identifier is required");
  if (password.Empty()) password = storedPassword;
  if (password.Empty()) return Fail("password", "Password is required");
  if (params.route.empty()) params.route = "0.0.0.0";
  if (params.routeSubnet.empty()) params.routeSubnet = "0.0.0.0";
  if (CheckRoute(params.route)) return Fail("route", "Route must be an IPv4 address such as 10.26.0.0 (0.0.0.0: all traffic)");
  if (CheckRouteSubnet(params.routeSubnet)) {
    return Fail("routeSubnet", "Route mask must be a mask such as 255.255.255.0 whose one bits come first");
  }
  if (CheckHost(params.host)) return Fail("hostname", "Server does not resolve to an IPv4 address");
  // One allocation of the password's size (or the small-string buffer), which the caller wipes.
  params.password.assign(password.View());
  FormResult result{std::move(params), std::nullopt};
  WipeString(params.password);  // a short password's move copies it out of the small buffer
  return result;
}

}  // namespace halvoro::ui
