/*
 * Checks the life of stored macros: giving ids, listing, finding, creating, changing and deleting.
 * Macros are raw JSON entries that may be incomplete or not even objects, so many cases start from
 * odd lists made by with_macros. Each test makes its store first, calls an operation and compares
 * the list in memory, and often the saved file, with what is expected. Where saves are broken,
 * creating, changing and deleting must undo themselves, while freshly given ids stay in memory.
 */
#include "machine/config/macros.hpp"

#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tessaline::machine {
namespace {

using testing::parse_json;

// The form of a random UUID, version 4, in lower case: the third group starts with 4 and the
// fourth with 8, 9, a or b. It is used with regex_match, which needs the whole text to fit.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

MachineConfig with_macros(const char* macros) {
    MachineConfig config;
    config.macros = parse_json(macros).as_array();
    return config;
}

class Macros : public testing::ConfigFixture {
protected:
    // The clock reads now_ at the moment it is called, so a test may set now_ at any point before
    // the operation. It holds a pointer to the fixture, so a context must not outlive the test. A
    // store has to be made first.
    MacroContext context() { return {store(), [this] { return now_; }}; }
    std::int64_t now_ = 1700000000000;
};

// An id counts as missing when it is absent, empty or not text, so the entry with 7 gets a new
// one. The null entry turns into an object holding just an id, the number 3 cannot carry one and
// stays, and "kept" is left as it is.
TEST_F(Macros, MissingIdsAreGivenOnceAndSavedOnce) {
    make_store(with_macros(R"([{"name":"a"},{"id":"","name":"b"},{"id":7},null,3,{"id":"kept"},{}])"));
    const json::Array macros = ensure_macro_ids(store());
    ASSERT_EQ(macros.size(), 7u);
    for (std::size_t i : {0u, 1u, 2u, 3u, 6u}) {
        const json::Value* id = macros[i].find("id");
        ASSERT_TRUE(id && id->is_string()) << i;
        EXPECT_TRUE(std::regex_match(id->as_string(), kUuid)) << id->as_string();
    }
    // Ids must differ between macros, as finding and changing look at the first match only.
    EXPECT_NE(macros[0].find("id")->as_string(), macros[1].find("id")->as_string());
    EXPECT_EQ(macros[0].find("name")->as_string(), "a");
    EXPECT_EQ(macros[3].as_object().size(), 1u);
    EXPECT_EQ(macros[4], json::Value(3));
    EXPECT_EQ(macros[5], parse_json(R"({"id":"kept"})"));
    EXPECT_EQ(saved_config().macros, macros);

    // Every id is usable now (the number is left alone): a listing writes nothing.
    std::filesystem::remove(file());
    EXPECT_EQ(ensure_macro_ids(store()), macros);
    const json::Value listed = list_macros(store());
    EXPECT_FALSE(file_exists());
    ASSERT_EQ(listed.find("records")->as_array().size(), 7u);
    // The number is listed as an empty record instead of being skipped, so the records keep the
    // positions of the stored list.
    EXPECT_EQ(listed.find("records")->as_array()[4], json::Object{});
}

// Giving ids does not fail when the save does: the caller still gets usable ids, and the store
// keeps the same ones so that later calls can find the macros by them.
TEST_F(Macros, IdsGivenWhileSavesFailStayInMemory) {
    make_store(with_macros(R"([{"name":"a"}])"));
    break_saves();
    const json::Array macros = ensure_macro_ids(store());
    EXPECT_TRUE(macros[0].find("id"));
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(store().lock().config().macros, macros);
}

// A record carries id, mtime, name and content only. Null counts as not set, but the type is not
// checked, so a name of 7 is shown as 7.
TEST_F(Macros, RecordsShowOnlyTheKnownMembersThatAreSet) {
    EXPECT_EQ(macro_record_json(parse_json(R"({"name":"n","mtime":5,"extra":1,"content":null,"id":"i"})")),
              parse_json(R"({"id":"i","mtime":5,"name":"n"})").as_object());
    EXPECT_EQ(macro_record_json(parse_json(R"({"name":7,"content":["x"]})")),
              parse_json(R"({"content":["x"],"name":7})").as_object());
    EXPECT_EQ(macro_record_json(json::Value(3)), json::Object{});
}

// The name is checked before the content, so a body lacking both reports NameEmpty. Both must be
// non-empty text; a single space is enough, because nothing is trimmed.
TEST_F(Macros, CreationNeedsANameAndAContent) {
    make_store();
    struct Case {
        const char* body;
        std::optional<MacroErrorKind> refusal;
    } cases[] = {
        {R"({"name":" ","content":"G0 X1"})", std::nullopt},
        {R"({"name":"","content":"G0"})", MacroErrorKind::NameEmpty},
        {R"({"name":""})", MacroErrorKind::NameEmpty},
        {R"({"name":5,"content":"G0"})", MacroErrorKind::NameEmpty},
        {R"({})", MacroErrorKind::NameEmpty},
        {R"([1])", MacroErrorKind::NameEmpty},
        {R"({"name":"n","content":5})", MacroErrorKind::ContentEmpty},
        {R"({"name":"n","content":""})", MacroErrorKind::ContentEmpty},
        {R"({"name":"n"})", MacroErrorKind::ContentEmpty},
    };
    for (const auto& c : cases) {
        auto created = create_macro(context(), parse_json(c.body));
        if (c.refusal) {
            ASSERT_FALSE(created) << c.body;
            EXPECT_EQ(created.error().kind, *c.refusal) << c.body;
        } else {
            EXPECT_TRUE(created) << c.body;
        }
    }
    const json::Array macros = store().lock().config().macros;
    // Just the first body was accepted, so one macro in the list also proves that the refused ones
    // added nothing.
    ASSERT_EQ(macros.size(), 1u);
    const auto& made = macros[0].as_object();
    // A new macro has exactly id, mtime, name and content, with mtime taken from the fixture's
    // clock.
    EXPECT_EQ(made.size(), 4u);
    EXPECT_EQ(made.at("name"), json::Value(" "));
    EXPECT_EQ(made.at("content"), json::Value("G0 X1"));
    EXPECT_EQ(made.at("mtime"), json::Value(std::int64_t{1700000000000}));
    EXPECT_TRUE(std::regex_match(made.at("id").as_string(), kUuid));
    EXPECT_EQ(saved_config().macros, macros);
}

TEST_F(Macros, AFailedCreationLeavesNoMacroBehind) {
    make_store(with_macros(R"([{"id":"a"}])"));
    break_saves();
    auto created = create_macro(context(), parse_json(R"({"name":"n","content":"G0"})"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), (MacroError{MacroErrorKind::SaveFailed, "Is a directory"}));
    // The new macro must be taken out again, or the app would see one it was told could not be
    // created.
    EXPECT_EQ(store().lock().config().macros, parse_json(R"([{"id":"a"}])").as_array());
}

// A member that is absent or null keeps its old value, and "extra" survives a change. Other values
// become text: 5 gives "5", true gives "true", and an object gives compact JSON with its keys
// sorted. Unlike creation, a change may set an empty name. The mtime becomes 9 even when the body
// changes nothing.
TEST_F(Macros, ChangesKeepWhatTheBodyLeavesOut) {
    struct Case {
        const char* body;
        const char* after;
    } cases[] = {
        {R"({"content":"G1"})", R"({"content":"G1","extra":1,"id":"m","mtime":9,"name":"old"})"},
        {R"({"name":null,"content":"G1"})", R"({"content":"G1","extra":1,"id":"m","mtime":9,"name":"old"})"},
        {R"({"name":""})", R"({"content":"G0","extra":1,"id":"m","mtime":9,"name":""})"},
        {R"({"name":5,"content":true})", R"({"content":"true","extra":1,"id":"m","mtime":9,"name":"5"})"},
        {R"({"name":{"b":1,"a":[2]}})", R"({"content":"G0","extra":1,"id":"m","mtime":9,"name":"{\"a\":[2],\"b\":1}"})"},
        {R"("not an object")", R"({"content":"G0","extra":1,"id":"m","mtime":9,"name":"old"})"},
    };
    now_ = 9;
    for (const auto& c : cases) {
        make_store(with_macros(R"([{"id":"m","name":"old","content":"G0","extra":1,"mtime":1}])"));
        ASSERT_TRUE(update_macro(context(), "m", parse_json(c.body))) << c.body;
        EXPECT_EQ(store().lock().config().macros[0], parse_json(c.after)) << c.body;
        EXPECT_EQ(saved_config().macros[0], parse_json(c.after)) << c.body;
        // Finding returns the public record, which lacks the unknown member, while memory and file
        // keep it.
        auto record = parse_json(c.after).as_object();
        record.erase("extra");
        EXPECT_EQ(find_macro(store(), "m"), MacroResult<json::Object>(record)) << c.body;
    }

    // Stored values are not turned into text the way those in a body are: the old name 7 becomes
    // "" and the missing content is filled in as "".
    make_store(with_macros(R"([{"id":"m","name":7}])"));
    ASSERT_TRUE(update_macro(context(), "m", parse_json("{}")));
    EXPECT_EQ(store().lock().config().macros[0], parse_json(R"({"content":"","id":"m","mtime":9,"name":""})"));
}

// Two equal ids are possible in a stored list. Finding and changing both stop at the first, so
// what was shown is also what gets changed.
TEST_F(Macros, TheFirstOfTwoEqualIdsIsFoundAndChanged) {
    make_store(with_macros(R"([{"id":"x","name":"first"},{"id":"x","name":"second"}])"));
    EXPECT_EQ(find_macro(store(), "x"), parse_json(R"({"id":"x","name":"first"})").as_object());
    ASSERT_TRUE(update_macro(context(), "x", parse_json(R"({"name":"changed"})")));
    const json::Array macros = store().lock().config().macros;
    EXPECT_EQ(macros[0].find("name")->as_string(), "changed");
    EXPECT_EQ(macros[1].find("name")->as_string(), "second");
    EXPECT_EQ(macros.size(), 2u);
}

// Ids are compared with their case, so "X" does not find "x". The failed change must not save
// either, which the missing file shows.
TEST_F(Macros, AnUnknownIdIsNotFound) {
    make_store(with_macros(R"([{"id":"x","name":"a"}])"));
    EXPECT_EQ(find_macro(store(), "X"), MacroResult<json::Object>(std::unexpected(MacroError{MacroErrorKind::NotFound, {}})));
    auto changed = update_macro(context(), "y", parse_json(R"({"name":"b"})"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, MacroErrorKind::NotFound);
    EXPECT_EQ(store().lock().config().macros, parse_json(R"([{"id":"x","name":"a"}])").as_array());
    EXPECT_FALSE(file_exists());
}

TEST_F(Macros, AFailedChangePutsTheMacroBack) {
    make_store(with_macros(R"([{"id":"x","name":"a","content":"G0","mtime":1}])"));
    break_saves();
    auto changed = update_macro(context(), "x", parse_json(R"({"name":"b"})"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, MacroErrorKind::SaveFailed);
    // The whole macro is compared, so the old mtime of 1 has to come back along with the name.
    EXPECT_EQ(store().lock().config().macros, parse_json(R"([{"id":"x","name":"a","content":"G0","mtime":1}])").as_array());
}

}  // namespace
}  // namespace tessaline::machine

namespace tessaline::machine {
namespace {

using testing::parse_json;

// The unnamed namespace is the same one throughout a translation unit, so with_macros from above
// can be used here.
class MacroDeletion : public testing::ConfigFixture {};

// Deleting takes out each object with the id, unlike finding and changing, which stop at the
// first; otherwise a second "x" would surface after the first was gone. The bare text "x" is not
// an object with an id and stays.
TEST_F(MacroDeletion, RemovesEveryObjectOfThatIdAndKeepsTheRestInOrder) {
    make_store(with_macros(R"([{"id":"x","name":"a"},{"id":"y"},"x",{"id":"x","name":"b"},{"id":"z"}])"));
    ASSERT_TRUE(delete_macro(store(), "x"));
    const json::Array left = parse_json(R"([{"id":"y"},"x",{"id":"z"}])").as_array();
    EXPECT_EQ(store().lock().config().macros, left);
    EXPECT_EQ(saved_config().macros, left);
}

// The only "y" is a bare text, so nothing matches. The answer is NotFound and no file is written.
TEST_F(MacroDeletion, AnUnknownIdIsNotFoundAndSavesNothing) {
    make_store(with_macros(R"([{"id":"x"},"y"])"));
    auto deleted = delete_macro(store(), "y");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), (MacroError{MacroErrorKind::NotFound, {}}));
    EXPECT_FALSE(file_exists());
}

TEST_F(MacroDeletion, GivesIdsFirstSoThatAMacroWithoutOneStaysAddressable) {
    make_store(with_macros(R"([{"name":"a"}])"));
    // The id is generated here, so the test has to read it back before it can delete the macro by
    // it.
    const std::string id = ensure_macro_ids(store())[0].find("id")->as_string();
    ASSERT_TRUE(delete_macro(store(), id));
    EXPECT_TRUE(saved_config().macros.empty());
}

TEST_F(MacroDeletion, AFailedSavePutsTheMacrosBack) {
    // The two entries with id "x" stand around "y", so the comparison below fails if they return
    // in a different place, for instance appended at the end.
    const char* macros = R"([{"id":"x","name":"a"},{"id":"y"},{"id":"x"}])";
    make_store(with_macros(macros));
    break_saves();
    auto deleted = delete_macro(store(), "x");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, MacroErrorKind::SaveFailed);
    EXPECT_EQ(deleted.error().cause, "Is a directory");
    EXPECT_EQ(store().lock().config().macros, parse_json(macros).as_array());

    // The next save of anything writes the macros as the app was told they are.
    mend_saves();
    // Saves straight through the lock, without any macro operation that could repair the list on
    // the way.
    ASSERT_TRUE(store().lock().save());
    EXPECT_EQ(saved_config().macros, parse_json(macros).as_array());
}

}  // namespace
}  // namespace tessaline::machine
