// Signed update notices: the signature is checked with the release key before the manifest is
// read, a newer verified manifest is kept and becomes the "update:" line, and the version
// comparison.
#include "core/session/control_plane.hpp"
#include "core/session/update_notice.hpp"
#include "protocol/identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

using qv::session::Manifest;

namespace {

// A release key for tests only; its seed is public, so nothing real is ever signed with it.
const qv::protocol::DeviceKey& test_release_key() {
    // The key is made on the first call and then shared, so public_key() and sign() work with the
    // same pair in every test.
    static const qv::protocol::DeviceKey key = [] {
        std::array<std::uint8_t, 32> seed{};
        // The bytes run 1, 8, 15 and so on up to 7 * 31 + 1 = 218, which still fits in a byte, so
        // the cast loses nothing.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
        return qv::protocol::device_key_from_seed(seed);
    }();
    return key;
}

std::string public_key() { return qv::protocol::public_key_base64(test_release_key()); }
// Signs whatever text it is given. A test can therefore pass a signature that is valid for a
// slightly different text than the manifest it hands to the verifier.
std::string sign(std::string_view text) { return qv::protocol::sign_base64(test_release_key(), text); }

// Two entries share the platform linux-x86_64, so the expected line shows that the first match
// wins, and the linux-aarch64 entry before them shows that position alone does not decide. The
// capitals in "AB12" and the escaped quotes in the notes must come through unchanged.
const std::string newer_manifest =
    R"({"version":"0.1.39","protocol":2,"notes":"Faster \"search\"","artifacts":[)"
    R"({"platform":"linux-aarch64","url":"https://dl.example/a","sha256":"aa"},)"
    R"({"platform":"linux-x86_64","url":"https://dl.example/x1","sha256":"AB12"},)"
    R"({"platform":"linux-x86_64","url":"https://dl.example/x2","sha256":"cd"}]})";

TEST(UpdateNotice, a_valid_newer_notice_is_kept_and_gives_the_update_line_with_sorted_keys) {
    auto verified = qv::session::verify_update_notice(public_key(), newer_manifest, sign(newer_manifest));
    ASSERT_TRUE(verified) << verified.error().message();
    // The result has two layers: the outer one holds an error when the notice is refused, the
    // inner one is empty when the notice is good but not newer.
    ASSERT_TRUE(*verified);
    EXPECT_EQ(qv::session::kept_manifest(), **verified);
    // "current" is not in the manifest and is not passed in, so the expected lines here hold the
    // version being tested and have to change together with it.
    EXPECT_EQ(qv::session::update_notice_line(**verified),
              R"(update:{"artifact":{"platform":"linux-x86_64","sha256":"AB12","url":"https://dl.example/x1"},)"
              R"("current":"0.1.38","notes":"Faster \"search\"","platform":"linux-x86_64","version":"0.1.39"})");
}

TEST(UpdateNotice, a_notice_that_is_not_newer_gives_nothing_and_keeps_the_kept_manifest) {
    // The kept manifest outlives a single call, so this test first stores a known one instead of
    // relying on what another test left there.
    ASSERT_TRUE(qv::session::verify_update_notice(public_key(), newer_manifest, sign(newer_manifest)));
    const auto before = qv::session::kept_manifest();
    const std::string same = R"({"version":"0.1.38","protocol":2,"artifacts":[]})";
    auto verified = qv::session::verify_update_notice(public_key(), same, sign(same));
    ASSERT_TRUE(verified);
    // Not being newer is a success with an empty inner value, not an error.
    EXPECT_FALSE(*verified);
    EXPECT_EQ(qv::session::kept_manifest(), before);
}

TEST(UpdateNotice, the_signature_covers_exactly_the_manifest_text_and_its_own_blanks_are_trimmed) {
    const std::string manifest = R"({"version":"1","protocol":0,"artifacts":[]})";
    // The signature is made over one more byte, the line end, than the manifest passed in. That
    // single byte must be enough to refuse it.
    auto with_line_end = qv::session::verify_update_notice(public_key(), manifest, sign(manifest + "\n"));
    ASSERT_FALSE(with_line_end);
    EXPECT_EQ(with_line_end.error().message(), "release signature does not verify");

    // Blanks around the signature do no harm, unlike blanks in the manifest, because they are no
    // part of the signed text. The inner value is set since version 1 is newer than 0.1.38.
    auto padded = qv::session::verify_update_notice(public_key(), manifest, "  " + sign(manifest) + "\r\n");
    ASSERT_TRUE(padded) << padded.error().message();
    EXPECT_TRUE(*padded);

    // A signature that cannot be decoded gives the same message as one that decodes but does not
    // match.
    auto garbage = qv::session::verify_update_notice(public_key(), manifest, "not base64!");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "release signature does not verify");
}

TEST(UpdateNotice, a_build_without_a_release_key_ignores_every_notice) {
    // This is the manifest and signature pair that the first test accepts, so the refusal comes
    // from the key argument alone.
    auto verified = qv::session::verify_update_notice("", newer_manifest, sign(newer_manifest));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "this build has no release key; notice ignored");
}

TEST(UpdateNotice, a_signed_manifest_that_does_not_read_is_reported_by_its_outer_text) {
    // In turn: a required field is absent, the protocol number is too large, and text follows a
    // complete object. Each is signed correctly, so the failure can only come from reading the
    // manifest after the signature has passed.
    const std::string cases[] = {
        R"({"version":"0.2","protocol":1})",
        R"({"version":"0.2","protocol":70000,"artifacts":[]})",
        R"({"version":"0.2","protocol":1,"artifacts":[]} x)",
    };
    for (const auto& manifest : cases) {
        auto verified = qv::session::verify_update_notice(public_key(), manifest, sign(manifest));
        ASSERT_FALSE(verified) << manifest;
        EXPECT_EQ(verified.error().context(), "parsing release manifest") << manifest;
    }
    // context() gives the outer description shared by the cases, while text() gives the inner
    // cause that tells them apart.
    auto missing = qv::session::verify_update_notice(public_key(), cases[0], sign(cases[0]));
    EXPECT_EQ(missing.error().text(), "missing field `artifacts`");
}

TEST(UpdateNotice, manifest_forms_notes_and_the_chosen_artifact) {
    // A manifest may also be an array, with its fields taken by position: version, protocol,
    // notes, artifacts, and within an artifact platform, url, sha256. Null notes read as no notes.
    auto array_form = qv::session::manifest_from_json(
        R"(["0.3",1,null,[["linux-x86_64","https://u","ff"]]])");
    ASSERT_TRUE(array_form) << array_form.error().message();
    EXPECT_EQ(array_form->notes, std::nullopt);
    ASSERT_TRUE(qv::session::pick_artifact(*array_form));
    EXPECT_EQ(qv::session::pick_artifact(*array_form)->sha256, "ff");

    // Without an artifact for this platform the line is still produced, with null in its place.
    // Notes that are absent also appear as null.
    auto other_platform = qv::session::manifest_from_json(
        R"({"version":"0.3","protocol":1,"artifacts":[{"platform":"linux-aarch64","url":"u","sha256":"s"}]})");
    ASSERT_TRUE(other_platform);
    EXPECT_EQ(qv::session::update_notice_line(*other_platform),
              R"(update:{"artifact":null,"current":"0.1.38","notes":null,"platform":"linux-x86_64","version":"0.3"})");

    // A repeated key is an error; neither the first nor the last value silently wins.
    auto duplicate = qv::session::manifest_from_json(R"({"version":"1","version":"2","protocol":1,"artifacts":[]})");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(), "duplicate field `version`");
}

TEST(UpdateNotice, release_frames_become_update_or_ignored_lines) {
    // The same text appears twice, plain here for signing and escaped inside the frame. The two
    // must stay equal once the frame is decoded, because the signature covers the decoded text.
    const std::string manifest = R"({"version":"0.2","protocol":1,"artifacts":[]})";
    // The frame stops inside the open signature string; each call below adds a signature and then
    // the closing quote and brace.
    std::string frame = R"({"t":"release","manifest":"{\"version\":\"0.2\",\"protocol\":1,\"artifacts\":[]}","signature":")";
    EXPECT_EQ(qv::session::control_frame_line(frame + sign(manifest) + "\"}", public_key()),
              R"(update:{"artifact":null,"current":"0.1.38","notes":null,"platform":"linux-x86_64","version":"0.2"})");
    EXPECT_EQ(qv::session::control_frame_line(frame + sign(manifest + " ") + "\"}", public_key()),
              "update: notice ignored: release signature does not verify");
    EXPECT_EQ(qv::session::control_frame_line(frame + sign(manifest) + "\"}", ""),
              "update: notice ignored: this build has no release key; notice ignored");
}

TEST(UpdateNotice, newer_version_table) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"0.1.39", "0.1.38", true},  {"v0.2", "0.1.38", true},       {"1", "0.1.38", true},
        {"0.1.38", "0.1.38", false}, {"0.1.38.0", "0.1.38", false},  {"0.1.38-beta", "0.1.38", false},
        {"0.1.x", "0.1.38", false},  {"vv1", "0.1.38", true},         {"V1", "0.1.38", false},
        {"0.1.38.1", "0.1.38", true}, {"1..2", "1.0.1", true},        {"+2", "1", true},
        {"0.1.-39", "0.1.38", false}, {" 1.0", "0.1.38", false},      {"0.1.18446744073709551616", "0.1.38", false},
        {"0.1.37", "0.1.38", false}, {"", "0", false},                {"0.1.38", "v0.1.37", true},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(qv::session::is_newer_version(each.candidate, each.current), each.newer)
            << each.candidate << " vs " << each.current;
    }
}

} // namespace
