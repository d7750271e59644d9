/*
 * Checks the file, conversation, backup and undo requests, mostly for their numbers and defaults.
 * Two tests pass tables of input and expected text to expect_cases, one for the normal form and
 * one for refusals, which are marked with "error: ". Sequence numbers are tried at the edge of
 * u32, sizes and offsets at the edge of u64. The last test leaves JSON aside and checks how
 * printable_form shows text, absent values and nested JSON.
 */
#include "tests/protocol/client_msg_cases.hpp"

#include "protocol/field_table.hpp"

namespace qv::protocol {

using testing::ClientCase;
using testing::expect_cases;

// An absent last, size or offset is written out as false or 0, but an empty file name is left out,
// so a file_put without a name and one with an empty name give the same text.
TEST(ClientFiles, writes_each_request_in_its_normal_form) {
    // The short file_put array gives only id, seq, data and sum; last, name and size take their
    // defaults because they stand after the last required field. In conv_put the defaulted offset
    // stands before data, so the object form may omit it but the array form has to give it, as the
    // 5 in the array case does. The largest values, 4294967295 for seq and 18446744073709551615
    // for size, must come back digit for digit.
    const ClientCase cases[] = {
        {R"({"t":"file_put","id":"f","seq":1,"data":"AA==","sum":"ab"})",
         R"({"t":"file_put","id":"f","seq":1,"data":"AA==","sum":"ab","last":false,"size":0})"},
        {R"({"t":"file_put","id":"f","seq":0,"data":"AA==","sum":"ab","name":"","size":1})",
         R"({"t":"file_put","id":"f","seq":0,"data":"AA==","sum":"ab","last":false,"size":1})"},
        {R"({"size":18446744073709551615,"name":"a b.txt","last":true,"sum":"ab","data":"","seq":4294967295,"id":"f","t":"file_put"})",
         R"({"t":"file_put","id":"f","seq":4294967295,"data":"","sum":"ab","last":true,"name":"a b.txt","size":18446744073709551615})"},
        {R"(["file_put","f",2,"AA==","ab"])",
         R"({"t":"file_put","id":"f","seq":2,"data":"AA==","sum":"ab","last":false,"size":0})"},
        {R"({"t":"local_backup_done","name":"qv-backup-1","size":18446744073709551615})",
         R"({"t":"local_backup_done","name":"qv-backup-1","size":18446744073709551615})"},
        {R"({"last":false,"data":"AA==","seq":0,"id":"r","t":"local_restore_chunk"})",
         R"({"t":"local_restore_chunk","id":"r","seq":0,"data":"AA==","last":false})"},
        {R"({"t":"file_cancel","id":"f"})", R"({"t":"file_cancel","id":"f"})"},
        {R"({"t":"conv_move","session":"s"})", R"({"t":"conv_move","session":"s"})"},
        {R"({"t":"conv_get","session":"s"})", R"({"t":"conv_get","session":"s","offset":0})"},
        {R"(["conv_get","s"])", R"({"t":"conv_get","session":"s","offset":0})"},
        {R"({"t":"conv_stored","digest":"d","session":"s"})", R"({"t":"conv_stored","session":"s","digest":"d"})"},
        {R"({"t":"conv_cancel","session":"s"})", R"({"t":"conv_cancel","session":"s"})"},
        {R"({"last":true,"sum":"x","data":"AA==","session":"s","t":"conv_put"})",
         R"({"t":"conv_put","session":"s","offset":0,"data":"AA==","sum":"x","last":true})"},
        {R"(["conv_put","s",5,"AA==","x"])", R"({"t":"conv_put","session":"s","offset":5,"data":"AA==","sum":"x","last":false})"},
        {R"({"t":"file_list","id":"l"})", R"({"t":"file_list","id":"l","path":""})"},
        {R"(["file_list","l"])", R"({"t":"file_list","id":"l","path":""})"},
        {R"({"t":"file_get","id":"d","path":"a/b"})", R"({"t":"file_get","id":"d","path":"a/b","offset":0})"},
        {R"({"t":"file_get","id":"d","path":"a","offset":18446744073709551615})",
         R"({"t":"file_get","id":"d","path":"a","offset":18446744073709551615})"},
        {R"({"t":"file_remove","path":"dir","id":"r"})", R"({"t":"file_remove","id":"r","path":"dir"})"},
        {R"({"step":"st","session":"s","id":"u","t":"cloud_undo"})", R"({"t":"cloud_undo","id":"u","session":"s","step":"st"})"},
    };
    expect_cases(cases);
}

// The same name can have different rules in two messages: last is required in local_restore_chunk
// but defaults to false in file_put. Neither the default of last nor that of path makes null
// acceptable.
TEST(ClientFiles, refuses_bad_requests_with_the_exact_text) {
    // 4294967296 is one past u32 and is reported as an integer out of range. 18446744073709551616
    // is one past u64, no longer fits any integer type and is read as a double, so the error
    // speaks of a floating point type. Even 1.0 is refused as an offset, since a float is not
    // converted however whole it is.
    const ClientCase cases[] = {
        {R"({"t":"local_restore_chunk","id":"r","seq":0,"data":""})", "error: missing field `last`"},
        {R"({"t":"local_backup_done","name":"n"})", "error: missing field `size`"},
        {R"({"t":"file_get","id":"d"})", "error: missing field `path`"},
        {R"({"t":"file_remove","id":"r"})", "error: missing field `path`"},
        {R"({"t":"file_put","id":"f","seq":4294967296,"data":"","sum":""})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"local_restore_chunk","id":"r","seq":4294967296,"data":"","last":true})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"conv_get","session":"s","offset":-1})", "error: invalid value: integer `-1`, expected u64"},
        {R"({"t":"local_backup_done","name":"n","size":-1})", "error: invalid value: integer `-1`, expected u64"},
        {R"({"t":"file_get","id":"d","path":"p","offset":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"t":"file_put","id":"f","seq":0,"data":"","sum":"","last":null})",
         "error: invalid type: null, expected a boolean"},
        {R"({"t":"file_list","id":"l","path":null})", "error: invalid type: null, expected a string"},
        {R"({"t":"conv_put","session":"s","data":"","sum":"","offset":1.0})",
         "error: invalid type: floating point `1.0`, expected u64"},
        {R"(["file_put","f",0,"AA=="])", "error: invalid length 3, expected struct variant ClientMsg::FilePut with 7 elements"},
        {R"(["file_put","f",0,"AA==","s",false,"n",1,2])", "error: invalid length 8, expected 7 elements in sequence"},
        {R"(["file_get","d"])", "error: invalid length 1, expected struct variant ClientMsg::FileGet with 3 elements"},
        {R"(["cloud_undo","u","s"])", "error: invalid length 2, expected struct variant ClientMsg::CloudUndo with 3 elements"},
    };
    expect_cases(cases);
}

// The name holds a real line break, and the expected raw string shows it as a backslash and an n,
// which keeps the printed record on one line.
TEST(ClientFiles, print_every_field_on_one_line) {
    EXPECT_EQ(printable_form(client::FilePut{"f", 0, "AA==", "ab", true, "a\nb", 18446744073709551615ULL}),
              R"(FilePut { id: "f", seq: 0, data: "AA==", sum: "ab", last: true, name: "a\nb", size: 18446744073709551615 })");
    // An absent optional is printed as None, although the JSON form leaves the key out.
    EXPECT_EQ(printable_form(client::ChatHistory{"s", std::nullopt}), R"(ChatHistory { session: "s", before: None })");
    // Nested JSON prints each value with its kind, so a boolean true cannot be mistaken for the
    // text "true".
    EXPECT_EQ(printable_form(client::ChatAnswer{"s", "q", nlohmann::json::parse(R"({"approve":true})")}),
              R"(ChatAnswer { session: "s", id: "q", answer: Object {"approve": Bool(true)} })");
}

} // namespace qv::protocol
