/*
 * Checks how registration bodies sent by a device become stored push data, and how stored data is
 * later turned back into a relay target. The first three tests feed JSON text through the parsers
 * in a table loop: a relay URL is cut down to its origin, a push body becomes one object to store,
 * and an activity body becomes a set of changes. The last test starts from the stored shape and
 * asks the lookups for a target. A refusal shows as an empty optional throughout, which the tables
 * write as a null pointer or as "none".
 */
#include "pairing/push_registration.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <string>
#include <vector>

namespace tessaline::push {
namespace {

// A JSON mistake in a test table is recorded as a failure without ending the test, so the
// remaining rows still run. The default value returned then only keeps the caller going.
json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) ADD_FAILURE() << "bad test JSON: " << text;
    return value ? *value : json::Value();
}

// The word "none" is not valid JSON, so a refusal cannot be mistaken for any stored value, not
// even for null.
std::string text_of(const std::optional<json::Value>& value) {
    return value ? json::write_value(*value) : "none";
}

// 32 bytes 0x00..0x1f
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The same key without its final "=". 32 bytes take 43 base64 characters plus one of padding, and
// both spellings must end up stored as the 44-character one.
const std::string kKeyUnpadded = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The parts are pasted in as raw JSON, so a caller has to bring the quotes for a string. That is
// what lets a row put the bare number 5 where the url belongs.
std::string relay_body(std::string url, std::string ticket, std::string key, std::string extra = "") {
    return R"({"relay":{"url":)" + url + R"(,"ticket":)" + ticket + R"(},"key":)" + key + extra + "}";
}

TEST(PushRegistration, RelayUrlOrigins) {
    struct Case {
        const char* url;
        const char* origin;  // nullptr: refused
    };
    // An accepted URL is reduced to scheme, host and port: path, query, fragment and user info go,
    // and the host is lower-cased or turned into its ASCII form. Port 443 is the default for https
    // and disappears, while 8443 stays. Each entry is JSON text with its own quotes, so the last
    // two can offer a number and null instead of a string.
    std::vector<Case> cases = {
        {R"("https://relay.example/path/to?q=1#frag")", "https://relay.example"},
        {R"("https://relay.example/")", "https://relay.example"},
        {R"("HTTPS://Relay.EXAMPLE")", "https://relay.example"},
        {R"("https://relay.example:8443/x")", "https://relay.example:8443"},
        {R"("https://relay.example:443/x")", "https://relay.example"},
        {R"("https://user:pw@relay.example")", "https://relay.example"},
        {R"("https://[2001:DB8::1]:9000")", "https://[2001:db8::1]:9000"},
        {R"("https://10.0.0.2")", "https://10.0.0.2"},
        {R"("https://bücher.example")", "https://xn--bcher-kva.example"},
        {R"("  https://relay.example  ")", "https://relay.example"},
        {R"("http://relay.example")", nullptr},
        {R"("/relative/path")", nullptr},
        {R"("relay.example")", nullptr},
        {R"("https://")", nullptr},
        {R"("https://relay.example:99999")", nullptr},
        {R"("https://bad host")", nullptr},
        {"42", nullptr},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto origin = parse_relay_url(parse(c.url));
        // The refusal branch may dereference the optional in its message because gtest evaluates
        // the streamed part only when the expectation fails, and then the optional holds a value.
        if (c.origin)
            EXPECT_EQ(origin, c.origin);
        else
            EXPECT_FALSE(origin) << *origin;
    }
}

// Results are compared as exact text, so the expected strings depend on the writer's key order,
// which is alphabetical here: "environment", "events", "token". The key must decode to exactly 32
// bytes in the standard alphabet, with no blanks around it. Its last group holds only two bytes,
// so the final character has two unused bits, and a key with one of them set is refused although
// it would decode to the same length.
TEST(PushRegistration, PushBodies) {
    std::string ticket1024(1024, 't');
    std::string ticket1025(1025, 't');
    // 1024 characters but 2048 bytes in UTF-8. This row is accepted and the one with 1025 plain
    // letters is not, which shows that the ticket limit counts characters and not bytes.
    std::string wide1024;
    for (int i = 0; i < 1024; ++i) wide1024 += "é";
    struct Case {
        std::string name;
        std::string body;
        std::string stored;  // "none" when refused
    };
    // The value of "relay" picks the form. Null, a missing member and -0 fall through to the token
    // form; true, text, an array or an empty object commit to the relay form and are refused
    // there, even with a good token beside them. A token is trimmed, no-break space included, and
    // lower-cased, and then needs 32 to 200 hex digits: 31 and 201 fail, 200 passes. Only the
    // exact word "sandbox" selects that environment, anything else gives "production".
    std::vector<Case> cases = {
        {"relay form with the origin only", relay_body(R"("https://Relay.example/p?q/")", R"("tk")", '"' + kKey + '"'),
         R"({"key":")" + kKey + R"(","relayUrl":"https://relay.example","ticket":"tk"})"},
        {"unpadded key stored padded", relay_body(R"("https://r.example")", R"("tk")", '"' + kKeyUnpadded + '"'),
         R"({"key":")" + kKey + R"(","relayUrl":"https://r.example","ticket":"tk"})"},
        {"ticket of 1024 characters", relay_body(R"("https://r.example")", '"' + ticket1024 + '"', '"' + kKey + '"'),
         R"({"key":")" + kKey + R"(","relayUrl":"https://r.example","ticket":")" + ticket1024 + R"("})"},
        {"ticket of 1024 two-byte characters",
         relay_body(R"("https://r.example")", '"' + wide1024 + '"', '"' + kKey + '"'),
         R"({"key":")" + kKey + R"(","relayUrl":"https://r.example","ticket":")" + wide1024 + R"("})"},
        {"ticket of 1025 characters", relay_body(R"("https://r.example")", '"' + ticket1025 + '"', '"' + kKey + '"'),
         "none"},
        {"empty ticket", relay_body(R"("https://r.example")", R"("")", '"' + kKey + '"'), "none"},
        {"http relay", relay_body(R"("http://r.example")", R"("tk")", '"' + kKey + '"'), "none"},
        {"number as url", relay_body("5", R"("tk")", '"' + kKey + '"'), "none"},
        {"31-byte key", relay_body(R"("https://r.example")", R"("tk")", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==")"),
         "none"},
        {"33-byte key",
         relay_body(R"("https://r.example")", R"("tk")", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g")"), "none"},
        {"url-safe key", relay_body(R"("https://r.example")", R"("tk")", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-_8=")"),
         "none"},
        {"key with blanks", relay_body(R"("https://r.example")", R"("tk")", "\" " + kKey + " \""), "none"},
        {"key with stray low bits", relay_body(R"("https://r.example")", R"("tk")", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=")"),
         "none"},
        {"token trimmed and lower-cased", "{\"token\":\" \\u00a0" + std::string(32, 'A') + "\\t\"}",
         R"({"environment":"production","token":")" + std::string(32, 'a') + R"("})"},
        {"token with relay null", R"({"relay":null,"token":")" + std::string(64, 'b') + R"(","environment":"sandbox"})",
         R"({"environment":"sandbox","token":")" + std::string(64, 'b') + R"("})"},
        {"relay zero and empty", R"({"relay":-0,"token":")" + std::string(40, 'c') + R"("})",
         R"({"environment":"production","token":")" + std::string(40, 'c') + R"("})"},
        {"Sandbox with capital is production", R"({"token":")" + std::string(32, '1') + R"(","environment":"Sandbox"})",
         R"({"environment":"production","token":")" + std::string(32, '1') + R"("})"},
        {"31 digits", R"({"token":")" + std::string(31, '1') + R"("})", "none"},
        {"201 digits", R"({"token":")" + std::string(201, '1') + R"("})", "none"},
        {"200 digits", R"({"token":")" + std::string(200, '1') + R"("})",
         R"({"environment":"production","token":")" + std::string(200, '1') + R"("})"},
        {"a letter beyond f", R"({"token":")" + std::string(31, '1') + R"(g"})", "none"},
        {"relay true refused even with a token", R"({"relay":true,"token":")" + std::string(32, '1') + R"("})", "none"},
        {"relay array refused", R"({"relay":[],"token":")" + std::string(32, '1') + R"("})", "none"},
        {"relay {} refused", R"({"relay":{},"token":")" + std::string(32, '1') + R"("})", "none"},
        {"relay text refused", R"({"relay":"x","token":")" + std::string(32, '1') + R"("})", "none"},
        {"empty object", "{}", "none"},
        {"array", "[]", "none"},
        {"events kept only for known booleans",
         R"({"token":")" + std::string(32, '1') +
             R"(","events":{"completed":false,"paused":"true","pieceCompleted":false,"update":true,"alarm":1}})",
         R"({"environment":"production","events":{"completed":false,"update":true},"token":")" + std::string(32, '1') +
             R"("})"},
        {"empty events object stores none", R"({"token":")" + std::string(32, '1') + R"(","events":{}})",
         R"({"environment":"production","token":")" + std::string(32, '1') + R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the events row "completed" and "update" survive. "paused" is text and "alarm" is a
        // number, so neither is a boolean, and "pieceCompleted" is a boolean but not an accepted
        // name here.
        EXPECT_EQ(text_of(parse_push_registration(parse(c.body))), c.stored);
    }
}

TEST(PushRegistration, ActivityBodies) {
    struct Case {
        const char* body;
        const char* changes;  // "none" when refused
    };
    // A null entry is a request to clear that kind, so it is a valid change, unlike a missing
    // entry. One bad entry refuses the whole body: a null "start" does not get through beside an
    // "update" without a url. A body naming neither kind is refused too and does not count as an
    // empty change.
    std::vector<Case> cases = {
        {R"({"start":{"url":"https://r.example/a","ticket":"s"}})",
         R"(start={"relayUrl":"https://r.example","ticket":"s"};)"},
        {R"({"update":null,"start":null})", "start=null;update=null;"},
        {R"({"update":{"url":"https://r.example","ticket":"u"},"other":1})",
         R"(update={"relayUrl":"https://r.example","ticket":"u"};)"},
        {R"({"start":{"url":"https://r.example","ticket":""}})", "none"},
        {R"({"start":{}})", "none"},
        {R"({"start":true})", "none"},
        {R"({"start":{"url":"http://r.example","ticket":"s"}})", "none"},
        {R"({"start":null,"update":{"ticket":"u"}})", "none"},
        {R"({"other":1})", "none"},
        {"{}", "none"},
        {"[1]", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto changes = parse_activity_registration(parse(c.body));
        std::string text = "none";
        if (changes) {
            // Emptying the text first keeps an accepted but empty set of changes, which would
            // print as "", apart from a refusal.
            text.clear();
            // An entry without a value means clear, and the default JSON value prints it as null.
            for (const auto& [name, value] : *changes) text += name + "=" + text_of(value.value_or(json::Value())) + ";";
        }
        EXPECT_EQ(text, c.changes);
    }
}

// The text must be a JSON object, since it becomes the free-form members stored beside the
// device's fixed fields.
pairing::PairedDevice device_with(std::string_view other) {
    pairing::PairedDevice device{"d1", "Phone", "t", "f", {}};
    device.other = parse(other).as_object();
    return device;
}

TEST(PushRegistration, Lookups) {
    auto relay = device_with(
        R"({"push":{"relayUrl":"https://r.example","ticket":"tk","key":"K","events":{"completed":false}}})");
    // An event switched off in the stored choices gives no target, while one that is not
    // mentioned, such as "alarm", counts as switched on.
    EXPECT_FALSE(device_push_registration(relay, "completed"));
    EXPECT_EQ(device_push_registration(relay, "alarm"), (PushTarget{"d1", "https://r.example", "tk", "K"}));
    EXPECT_TRUE(device_push_registration(relay, "pieceCompleted"));
    // A registration holding a token has no relay to send to, so the lookup yields nothing even
    // with no event switched off.
    auto token = device_with(R"({"push":{"token":"ab","environment":"production"}})");
    EXPECT_FALSE(device_push_registration(token, "completed"));
    // Without the key there is no push target, although the url and ticket are both present.
    EXPECT_FALSE(device_push_registration(device_with(R"({"push":{"relayUrl":"u","ticket":"t"}})"), "alarm"));
    EXPECT_FALSE(device_push_registration(device_with("{}"), "alarm"));

    // A plain relay target needs only the url and ticket, both as text. Further members are
    // ignored.
    EXPECT_EQ(relay_target(parse(R"({"relayUrl":"u","ticket":"t","x":1})")), (RelayTarget{"u", "t"}));
    EXPECT_FALSE(relay_target(parse(R"({"relayUrl":"u","ticket":5})")));
    EXPECT_FALSE(relay_target(parse(R"("u")")));

    auto activity = device_with(R"({"activity":{"update":{"relayUrl":"u","ticket":"t"}}})");
    // The activity lookup answers whether this very target is still the stored one for that kind.
    // Another ticket or the other kind gives false.
    EXPECT_TRUE(device_activity_registration(activity, ActivityKind::Update, {"u", "t"}));
    EXPECT_FALSE(device_activity_registration(activity, ActivityKind::Update, {"u", "t2"}));
    EXPECT_FALSE(device_activity_registration(activity, ActivityKind::Start, {"u", "t"}));
}

}  // namespace
}  // namespace tessaline::push
