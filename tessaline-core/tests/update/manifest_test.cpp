/*
 * Checks three stages of an update manifest: the Ed25519 signature over its raw bytes, the JSON
 * parse that follows, and the choice of components to offer an install. Signer makes a fresh key
 * pair for each test that needs honest signatures, and the helpers turn raw bytes into the key,
 * base64 and sig-document forms the checks take. ManifestCheck signs whatever text a test hands
 * it, so a refusal there comes from the content and not from the signature. The selection tests
 * build a Manifest in memory and involve no signature at all.
 */
#include "update/manifest.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

namespace tessaline::update {
namespace {

// Two hex digits make one byte, so a 64-digit key gives 32 bytes and "" gives an empty string. The
// decoder's result is not looked at, so callers must pass well-formed hex of even length.
std::string hex_bytes(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr);
    return out;
}

std::string base64(std::string_view bytes) {
    // sodium counts the terminating zero in the encoded length: 64 signature bytes need 89 chars,
    // of which 88 are text.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating zero
    return out;
}

// The copy has no bound of its own, so `bytes` must not be longer than a key. A shorter input
// would leave the remaining bytes zero.
TrustedKey key_of(std::string_view bytes) {
    TrustedKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// A signer with a key made for the test.
struct Signer {
    TrustedKey public_key{};
    unsigned char secret[crypto_sign_SECRETKEYBYTES]{};
    Signer() {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure and every Signer may call it again.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key.data(), secret);
    }
    std::string signature(std::string_view message) const {
        std::string sig(crypto_sign_BYTES, '\0');
        // The length output can be null because a detached signature always has crypto_sign_BYTES
        // bytes, the size `sig` was given.
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret);
        return sig;
    }
    std::string sig_document(std::string_view message) const {
        // The doubled braces are fmt's escape for literal JSON braces. The id is derived from this
        // signer's own key, so a key list holding that key will find it.
        return fmt::format(R"({{"key_id": "{}", "signature": "{}"}})", key_id_of(public_key), base64(signature(message)));
    }
};

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
    const char* name;
    const char* public_key;
    // Hex like the other two members, so "72" is a message of one byte and not of two characters.
    const char* message;
    const char* signature;
};
class Rfc8032 : public ::testing::TestWithParam<Vector> {};

TEST_P(Rfc8032, VerifiesAndRefusesTheMessageChanged) {
    auto key = key_of(hex_bytes(GetParam().public_key));
    std::vector<TrustedKey> keys{key};
    auto message = hex_bytes(GetParam().message);
    auto sig = base64(hex_bytes(GetParam().signature));
    EXPECT_TRUE(verify_signature(keys, key_id_of(key), sig, message));
    // Key and signature stay as they were and only the message grows by one byte, so the refusal
    // can come from nothing but the message.
    EXPECT_EQ(verify_signature(keys, key_id_of(key), sig, message + "x").error(), CheckError::bad_signature());
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, Rfc8032,
    ::testing::Values(Vector{"empty_message", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                             "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                             "6bd25bf5f0595bbe24655141438e7a100b"},
                      Vector{"one_byte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                             "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
                             "8c387b2eaeb4302aeeb00d291612bb0c00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Signatures, KeyIdsMatchIgnoringCaseAndOnlyTheFirstMatchDecides) {
    Signer signer;
    std::vector<TrustedKey> keys{signer.public_key};
    auto sig = base64(signer.signature("m"));
    std::string upper = key_id_of(signer.public_key);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(verify_signature(keys, upper, sig, "m"));
    // Case is ignored but length is not: an id one digit short, one digit long, or of the right
    // alphabet but another key is unknown. The error carries the id exactly as it was asked for,
    // upper case included.
    for (const auto& id : {upper.substr(1), upper + "0", std::string(64, '0')}) {
        EXPECT_EQ(verify_signature(keys, id, sig, "m").error(), CheckError::unknown_key(id));
    }
}

TEST(Signatures, SignatureTextMustBePaddedBase64OfSixtyFourBytes) {
    Signer signer;
    std::vector<TrustedKey> keys{signer.public_key};
    auto id = key_id_of(signer.public_key);
    auto sig = base64(signer.signature("m"));
    // 64 bytes are 21 groups of three and one byte over, which base64 pads with "==". The first
    // refused text below cuts two characters and relies on their being this padding.
    ASSERT_TRUE(sig.ends_with("=="));
    // In order: padding removed, a space after, a space before, 63 bytes, 65 bytes, and text that
    // is not base64. The two wrong lengths are valid base64, so decoding alone cannot refuse them.
    const std::string refused[] = {sig.substr(0, sig.size() - 2), sig + " ", " " + sig, base64(signer.signature("m").substr(1)),
                                   base64(signer.signature("m") + "x"), "not base64!"};
    for (const auto& text : refused) EXPECT_EQ(verify_signature(keys, id, text, "m").error(), CheckError::bad_signature()) << text;
}

TEST(Signatures, NonCanonicalScalarIsRefused) {
    Signer signer;
    std::vector<TrustedKey> keys{signer.public_key};
    auto sig = signer.signature("m");
    // S + L, the group order: the same point equation, a non-canonical scalar
    auto order = hex_bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // S is the second half of the signature, stored with its lowest byte first, so the addition
    // runs upwards from sig[32]. For example 0xff + 0xed gives 0x1ec: 0xec is stored and 1 is
    // carried into the next byte.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
        // otherwise be widened as a negative number and spoil the sum.
        unsigned sum = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
        sig[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    // An honest S is below L, and L is just above 2^252, so S + L stays below 2^254 and fits in 32
    // bytes. A carry left over would mean the test had built some other number.
    ASSERT_EQ(carry, 0u);
    // Adding L changes nothing in the equation, since L times the base point is the identity. Only
    // a range check on S can refuse this second spelling of the same signature.
    EXPECT_EQ(verify_signature(keys, key_id_of(signer.public_key), base64(sig), "m").error(), CheckError::bad_signature());
}

TEST(Signatures, SmallOrderPointsAndUndecodableKeys) {
    // The identity as key and as R with S = 0 satisfies the equation of a lax check.
    auto identity = key_of(hex_bytes("0100000000000000000000000000000000000000000000000000000000000000"));
    std::vector<TrustedKey> small{identity};
    // One byte of 01 and 63 zeros split into a 32-byte R, which encodes the identity, and an S of
    // zero.
    auto forged = base64(hex_bytes("01") + std::string(63, '\0'));
    EXPECT_EQ(verify_signature(small, key_id_of(identity), forged, "m").error(), CheckError::bad_signature());

    Signer signer;
    std::vector<TrustedKey> keys{signer.public_key};
    // The same forged signature is also refused under an honest key, so the refusal above does not
    // hang on the odd key alone.
    EXPECT_EQ(verify_signature(keys, key_id_of(signer.public_key), forged, "m").error(), CheckError::bad_signature());

    auto not_a_point = key_of(hex_bytes("0200000000000000000000000000000000000000000000000000000000000000"));
    std::vector<TrustedKey> broken{not_a_point};
    // A key that cannot be decoded is reported as a fault of the trusted list, not as a bad
    // signature, although the signature given here would not match it either.
    EXPECT_EQ(verify_signature(broken, key_id_of(not_a_point), base64(signer.signature("m")), "m").error().text(),
              "malformed: trusted key is invalid");
}

// The check split open must answer as libsodium's own verification of the
// whole message, for honest signatures and for every kind of tampering.
struct Tampering {
    const char* name;
    // Edits either string in place, after signing and before both checks. The signature is still
    // raw bytes at this point, so offsets into it count bytes and not base64 characters.
    void (*change)(std::string& signature, std::string& message);
};
class AgreesWithLibsodium : public ::testing::TestWithParam<Tampering> {};

TEST_P(AgreesWithLibsodium, OnTheSameSignature) {
    Signer signer;
    std::vector<TrustedKey> keys{signer.public_key};
    std::string message(3'000, 'q');
    auto sig = signer.signature(message);
    GetParam().change(sig, message);
    // libsodium gets the altered message in one call and sets the expected answer; 0 means it
    // verified.
    bool libsodium = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                                 reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                                 signer.public_key.data()) == 0;
    // fed in uneven pieces, as a file is read
    SignatureCheck check(keys, key_id_of(signer.public_key), base64(sig));
    // The pieces are 1, 4, 13, 40, 121, 364 and 1093 bytes, which reach offset 1636; the next step
    // of 3280 is cut by substr to what is left. `at` must advance before `step` grows, or bytes
    // would be skipped.
    for (std::size_t at = 0, step = 1; at < message.size(); at += step, step = step * 3 + 1) {
        check.update(std::string_view(message).substr(at, step));
    }
    auto verified = check.finish();
    EXPECT_EQ(verified.has_value(), libsodium);
    // Whatever was tampered with, the caller learns only that the signature is bad, not which part
    // failed.
    if (!verified) {
        EXPECT_EQ(verified.error(), CheckError::bad_signature());
    }
}

// Bytes 0 to 31 of a signature are R and 32 to 63 are S, which tells which half each case touches.
// The top bit of byte 31 is the sign of R's x coordinate. Setting the top three bits of byte 63
// lifts S far above the group order.
INSTANTIATE_TEST_SUITE_P(
    Signatures, AgreesWithLibsodium,
    ::testing::Values(
        Tampering{"honest", [](std::string&, std::string&) {}},
        Tampering{"message_byte_changed", [](std::string&, std::string& m) { m[1'500] ^= 1; }},
        Tampering{"message_longer", [](std::string&, std::string& m) { m += 'q'; }},
        Tampering{"message_shorter", [](std::string&, std::string& m) { m.pop_back(); }},
        Tampering{"r_bit_flipped", [](std::string& s, std::string&) { s[3] ^= 0x10; }},
        Tampering{"s_bit_flipped", [](std::string& s, std::string&) { s[40] ^= 0x01; }},
        Tampering{"s_top_bits_set", [](std::string& s, std::string&) { s[63] |= static_cast<char>(0xe0); }},
        Tampering{"r_is_the_identity", [](std::string& s, std::string&) { s.replace(0, 32, hex_bytes("01") + std::string(31, '\0')); }},
        Tampering{"s_is_zero", [](std::string& s, std::string&) { s.replace(32, 32, std::string(32, '\0')); }},
        Tampering{"r_with_sign_bit_flipped", [](std::string& s, std::string&) { s[31] ^= static_cast<char>(0x80); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The hash and signature are mere placeholders in form, yet ReadsASignedManifest expects this
// release to read, so parsing must not verify them.
constexpr std::string_view kRelease =
    R"({"version": "0.6.1", "url": "https://u/core", "sha256": "AB", "size": 3, "key_id": "k", "signature": "s"})";

std::string manifest_text(std::string_view channel = "stable", std::string_view version = "0.6.1",
                          std::string_view platforms = "") {
    // Empty `platforms` stands for linux-x64 with the core release above; otherwise the text goes
    // in as raw JSON. `version` sets only the manifest's own version, never that of a component.
    std::string p = platforms.empty() ? fmt::format(R"({{"linux-x64": {{"core": {}}}}})", kRelease) : std::string(platforms);
    return fmt::format(
        R"({{"schema": 1, "channel": "{}", "version": "{}", "protocol": 3, "published_at": "2026-12-01T00:00:00Z", "platforms": {}}})",
        channel, version, p);
}

struct ManifestCheck : ::testing::Test {
    Signer signer;
    // Must stay declared after `signer`: members are initialised in order of declaration, and this
    // one copies the signer's public key.
    std::vector<TrustedKey> keys{signer.public_key};
    std::expected<Manifest, CheckError> check(const std::string& manifest) {
        return parse_signed_manifest(manifest, signer.sig_document(manifest), keys);
    }
};

TEST_F(ManifestCheck, ReadsASignedManifest) {
    auto manifest = check(manifest_text());
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->version, "0.6.1");
    EXPECT_TRUE(manifest->notes.empty());
    const auto* core = find_component_release(manifest->platforms, ReleasePlatform::LinuxX64, ComponentKind::Core);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->size, 3u);
    // A platform the manifest does not list gives null and not an error.
    EXPECT_EQ(find_component_release(manifest->platforms, ReleasePlatform::LinuxArm64, ComponentKind::Core), nullptr);
}

TEST_F(ManifestCheck, OneChangedByteIsABadSignature) {
    auto text = manifest_text();
    auto sig = signer.sig_document(text);
    // A trailing space leaves the JSON meaning the same, so this holds only if the signature
    // covers the exact bytes rather than the parsed content.
    EXPECT_EQ(parse_signed_manifest(text + " ", sig, keys).error(), CheckError::bad_signature());
}

TEST_F(ManifestCheck, SignatureDocumentFaults) {
    auto text = manifest_text();
    for (const char* sig : {"not json", R"({"key_id": "x"})", R"({"signature": "x"})"}) {
        auto refused = parse_signed_manifest(text, sig, keys);
        ASSERT_FALSE(refused);
        // The prefix separates a sig document that cannot be read from one that reads but does not
        // verify, which is bad_signature.
        EXPECT_TRUE(refused.error().text().starts_with("malformed: manifest signature: ")) << refused.error().text();
    }
}

TEST_F(ManifestCheck, SchemaIsReadAloneFirst) {
    // The text must be whole JSON before its schema counts: the unclosed array makes it malformed,
    // although schema 2 stands ahead of it.
    EXPECT_EQ(check(R"({"schema": 2, "anything": [})").error().kind, CheckError::Kind::Malformed);
    // A version of 7 has the wrong type, but the schema is judged first. A later format may change
    // any other member and still get this clearer message.
    EXPECT_EQ(check(R"({"schema": 2, "version": 7})").error().text(), "unsupported manifest schema 2 (this build reads 1)");
    EXPECT_TRUE(check(R"({"version": "0.6.1"})").error().text().starts_with("malformed: manifest: missing field `schema`"));
}

TEST_F(ManifestCheck, EveryVersionOfEveryPlatformMustParse) {
    EXPECT_EQ(check(manifest_text("stable", "1.2")).error().text(), "malformed: version 1.2 is not semver");
    // Only the arm64 release is wrong here. The parse is not told which platform it runs on, so
    // one bad version anywhere refuses the whole manifest.
    auto bad_arm = fmt::format(R"({{"linux-arm64": {{"core": {}}}, "linux-x64": {{"core": {}}}}})",
                               R"({"version": "1.2", "url": "u", "sha256": "s", "size": 1, "key_id": "k", "signature": "s"})",
                               kRelease);
    EXPECT_EQ(check(manifest_text("stable", "0.6.1", bad_arm)).error().text(), "malformed: version 1.2 is not semver");
}

TEST_F(ManifestCheck, ComponentMembers) {
    auto with = [&](std::string_view release) {
        return check(manifest_text("stable", "0.6.1", fmt::format(R"({{"linux-x64": {{"core": {}}}}})", release)));
    };
    auto extra = with(R"({"version": "0.6.1", "url": "u", "sha256": "s", "size": 0, "key_id": "k", "signature": "s", "notes": "x"})");
    ASSERT_TRUE(extra) << extra.error().text();
    // An unknown member is kept in `other` and does not fail the read. A size of 0 is accepted
    // too.
    EXPECT_EQ(extra->platforms["linux-x64"]["core"].other.size(), 1u);
    auto missing = with(R"({"version": "0.6.1", "url": "u", "sha256": "s", "size": 0, "key_id": "k"})");
    EXPECT_NE(missing.error().text().find("missing field `signature`"), std::string::npos) << missing.error().text();
    // Both version and url are left out, and the error names version.
    auto first_missing = with(R"({"sha256": "s", "size": 0, "key_id": "k", "signature": "s"})");
    EXPECT_NE(first_missing.error().text().find("missing field `version`"), std::string::npos);
    // Negative, quoted and fractional sizes are each refused, with no conversion attempted.
    for (const char* size : {"-1", "\"12\"", "1.5"}) {
        auto refused = with(fmt::format(R"({{"version": "0.6.1", "url": "u", "sha256": "s", "size": {}, "key_id": "k", "signature": "s"}})", size));
        EXPECT_FALSE(refused) << size;
    }
    EXPECT_FALSE(check(R"({"schema": 1, "channel": "stable", "version": "0.6.1", "protocol": 3, "published_at": "x"})"));
}

TEST(ManifestPair, SavedExactlyAsFetched) {
    tessaline::testing::TempDir dir;
    // Neither "a" nor "0.6.1" exists yet, so saving has to create the whole path.
    ASSERT_TRUE(save_manifest_pair(dir / "a" / "0.6.1", "{ }\n", "sig"));
    // The inner space and the newline must survive: the signature covers bytes, so a manifest
    // written out again from parsed JSON would no longer verify.
    EXPECT_EQ(tessaline::testing::read_file(dir / "a" / "0.6.1" / "manifest.json"), "{ }\n");
    EXPECT_EQ(tessaline::testing::read_file(dir / "a" / "0.6.1" / "manifest.json.sig"), "sig");
    EXPECT_EQ(manifest_signature_url("https://B", Channel::Beta), "https://B/v1/channels/beta/manifest.json.sig");
}

// Selection: what a verified manifest offers an install.
struct SelectCase {
    const char* name;
    const char* manifest_version;
    const char* core;    // the linux-x64 core release, or null
    const char* driver;  // the linux-x64 driver release, or null
    // Serves as the version of the install and of both its core and its driver.
    const char* installed;
    const char* expected;  // kinds offered joined by ",", "" for nothing
};

class Selection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Selection, OffersOnlyNewerComponentsOfANewerRelease) {
    const auto& c = GetParam();
    Manifest manifest;
    manifest.channel = Channel::Stable;
    manifest.version = c.manifest_version;
    auto release = [](const char* version) {
        ComponentRelease r;
        r.version = version;
        return r;
    };
    if (c.core) manifest.platforms["linux-x64"]["core"] = release(c.core);
    if (c.driver) manifest.platforms["linux-x64"]["driver"] = release(c.driver);
    // Two decoys at 9.9.9: an installer, which the installed state does not list, and a core for
    // another platform. Neither may appear in any expected result.
    manifest.platforms["linux-x64"]["installer"] = release("9.9.9");
    manifest.platforms["linux-arm64"]["core"] = release("9.9.9");
    InstalledState installed{c.installed, {{ComponentKind::Core, c.installed}, {ComponentKind::Driver, c.installed}}};
    auto chosen = select_update(manifest, ReleasePlatform::LinuxX64, installed, Channel::Stable);
    ASSERT_TRUE(chosen) << chosen.error();
    std::string kinds;
    // An empty optional means no update and leaves `kinds` empty, matching an expected "". Errors
    // were already ruled out by the assertion above.
    if (*chosen) {
        for (const auto& [kind, r] : (*chosen)->components) kinds += (kinds.empty() ? "" : ",") + std::string(component_kind_text(kind));
    }
    EXPECT_EQ(kinds, c.expected);
}

// Two gates must both open. With release 0.6.0 over 0.6.0, components at 0.7.0 are not offered;
// with release 0.6.1, a driver still at 0.6.0 is not offered either. Build metadata counts as
// newer here, so 0.6.0+b1 beats 0.6.0, though semver precedence ignores it.
INSTANTIATE_TEST_SUITE_P(
    Manifests, Selection,
    ::testing::Values(SelectCase{"both_newer", "0.6.1", "0.6.1", "0.6.1", "0.6.0", "core,driver"},
                      SelectCase{"driver_alone", "0.6.1", nullptr, "0.6.1", "0.6.0", "driver"},
                      SelectCase{"component_not_newer", "0.6.1", nullptr, "0.6.0", "0.6.0", ""},
                      SelectCase{"release_not_newer", "0.6.0", "0.7.0", "0.7.0", "0.6.0", ""},
                      SelectCase{"release_older", "0.5.9", "0.7.0", nullptr, "0.6.0", ""},
                      SelectCase{"build_metadata_counts", "0.6.0+b1", "0.6.0+b1", nullptr, "0.6.0", "core"},
                      SelectCase{"other_platform_only", "0.6.1", nullptr, nullptr, "0.6.0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Selection, ChannelMismatchAndUnreadableVersions) {
    Manifest manifest;
    manifest.channel = Channel::Beta;
    manifest.version = "0.6.1";
    InstalledState installed{"0.6.0", {{ComponentKind::Core, "0.6.0"}}};
    // The manifest is newer than the install, so without the channel check it would go on to
    // selection. The text names the channel asked for first, then the one the manifest states.
    EXPECT_EQ(select_update(manifest, ReleasePlatform::LinuxX64, installed, Channel::Stable).error(),
              "the stable manifest says it is beta");
    // The channels must agree now, or the mismatch would be reported before the installed version
    // is read.
    manifest.channel = Channel::Stable;
    installed.version = "dev";
    EXPECT_EQ(select_update(manifest, ReleasePlatform::LinuxX64, installed, Channel::Stable).error(),
              "malformed: version dev is not semver");
}

}  // namespace
}  // namespace tessaline::update
