/*
 * Checks the account, ticket, shop, plugin and settings requests from JSON text to the text
 * written back. Two table-driven tests hand pairs of input and expected text to expect_cases, and
 * the refusal table starts its expected texts with "error: ". The expected texts are given in
 * full, so key order, filled-in defaults and error wording are all pinned. The last test calls
 * printable_form directly, because the printable form follows its own rules and must hide a token
 * that the JSON form carries.
 */
#include "tests/protocol/client_msg_cases.hpp"

#include "protocol/field_table.hpp"

namespace qv::protocol {

using testing::ClientCase;
using testing::expect_cases;

// Output keys follow the declared field order whatever the input order: up, lang, t comes back as
// t, lang, up. Unknown members such as x are dropped.
TEST(ClientAccount, writes_defaults_and_keys_in_table_order) {
    // Each field has its own rule for an empty value. A sub_renew without lang writes an empty
    // lang, while plugins_get leaves an empty q out, so an empty and an absent q give the same
    // text. Keys inside values come out sorted because a nlohmann object is ordered by key. The
    // large ticket numbers are the two ends of the i64 range.
    const ClientCase cases[] = {
        {R"({"t":"sub_renew"})", R"({"t":"sub_renew","lang":"","up":false})"},
        {R"({"up":true,"lang":"fr","t":"sub_renew"})", R"({"t":"sub_renew","lang":"fr","up":true})"},
        {R"({"t":"limit_resets"})", R"({"t":"limit_resets","fresh":false})"},
        {R"({"t":"limit_resets","fresh":true})", R"({"t":"limit_resets","fresh":true})"},
        {R"({"t":"plugins_get"})", R"({"t":"plugins_get"})"},
        {R"({"t":"plugins_get","q":""})", R"({"t":"plugins_get"})"},
        {R"({"t":"plugins_get","q":"git"})", R"({"t":"plugins_get","q":"git"})"},
        {R"({"t":"report","text":"broke"})", R"({"t":"report","text":"broke","log":"","version":"","os":""})"},
        {R"({"os":"UA","version":"1.0","log":"a\nb","text":"broke","t":"report"})",
         R"({"t":"report","text":"broke","log":"a\nb","version":"1.0","os":"UA"})"},
        {R"({"t":"shop_order","plan":"p"})", R"({"t":"shop_order","plan":"p","note":""})"},
        {R"({"t":"ticket_get","ticket":-1})", R"({"t":"ticket_get","ticket":-1})"},
        {R"({"t":"ticket_get","ticket":9223372036854775807})", R"({"t":"ticket_get","ticket":9223372036854775807})"},
        {R"({"t":"ticket_close","ticket":-9223372036854775808})", R"({"t":"ticket_close","ticket":-9223372036854775808})"},
        {R"({"text":"t","subject":"s","t":"ticket_new"})", R"({"t":"ticket_new","subject":"s","text":"t"})"},
        {R"(["ticket_reply",3,"more"])", R"({"t":"ticket_reply","ticket":3,"text":"more"})"},
        {R"({"t":"settings_set","values":null})", R"({"t":"settings_set","values":null})"},
        {R"({"t":"settings_set","values":{"language":"fr","autoCompactWindow":200000,"fallbackModel":["a"],"x":null}})",
         R"({"t":"settings_set","values":{"autoCompactWindow":200000,"fallbackModel":["a"],"language":"fr","x":null}})"},
        {R"({"t":"instructions_set","text":""})", R"({"t":"instructions_set","text":""})"},
        {R"({"t":"account_code","code":"c#1"})", R"({"t":"account_code","code":"c#1"})"},
        {R"({"t":"account_token","token":"sk-1"})", R"({"t":"account_token","token":"sk-1"})"},
        {R"({"t":"plugin_install","id":"p"})", R"({"t":"plugin_install","id":"p"})"},
        {R"({"t":"plugin_remove","id":"p"})", R"({"t":"plugin_remove","id":"p"})"},
        {R"({"t":"limit_reset_use","grant_id":"g"})", R"({"t":"limit_reset_use","grant_id":"g"})"},
        {R"({"t":"invoice_open","number":"N1"})", R"({"t":"invoice_open","number":"N1"})"},
        {R"({"t":"cloud_get","x":1})", R"({"t":"cloud_get"})"},
        {R"({"t":"ticket_list","x":[]})", R"({"t":"ticket_list"})"},
    };
    expect_cases(cases);
}

// A field with a default may be absent but not null: sub_renew without up is accepted, with up
// null it is refused.
TEST(ClientAccount, refuses_bad_requests_with_the_exact_text) {
    // One past the i64 maximum still parses as an integer, so it is an invalid value, while 1.5 is
    // an invalid type. In the array form the tag is not counted: sub_renew followed by three
    // elements has length 3.
    const ClientCase cases[] = {
        {R"({"t":"sub_renew","up":null})", "error: invalid type: null, expected a boolean"},
        {R"({"t":"sub_renew","lang":null})", "error: invalid type: null, expected a string"},
        {R"({"t":"plugins_get","q":null})", "error: invalid type: null, expected a string"},
        {R"({"t":"report","log":"l","version":"v","os":"o"})", "error: missing field `text`"},
        {R"({"t":"shop_order","note":"n"})", "error: missing field `plan`"},
        {R"({"t":"ticket_new"})", "error: missing field `subject`"},
        {R"({"t":"ticket_reply","text":"x"})", "error: missing field `ticket`"},
        {R"({"t":"ticket_get","ticket":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"t":"ticket_get","ticket":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
        {R"({"t":"ticket_get","ticket":"7"})", R"(error: invalid type: string "7", expected i64)"},
        {R"({"t":"settings_set"})", "error: missing field `values`"},
        {R"({"t":"instructions_set"})", "error: missing field `text`"},
        {R"({"t":"account_code"})", "error: missing field `code`"},
        {R"({"t":"account_token"})", "error: missing field `token`"},
        {R"({"t":"invoice_open"})", "error: missing field `number`"},
        {R"({"t":"limit_reset_use"})", "error: missing field `grant_id`"},
        {R"({"t":"plugin_install"})", "error: missing field `id`"},
        {R"({"t":"plugin_remove"})", "error: missing field `id`"},
        {R"({"t":"limit_resets","fresh":0})", "error: invalid type: integer `0`, expected a boolean"},
        {R"(["sub_renew","en",false,1])", "error: invalid length 3, expected 2 elements in sequence"},
        {R"(["ticket_new","s"])", "error: invalid length 1, expected struct variant ClientMsg::TicketNew with 2 elements"},
    };
    expect_cases(cases);
}

// The token must stay out of the printable form while an ordinary record still shows its fields.
TEST(ClientAccount, keeps_the_sign_in_token_out_of_the_printable_form) {
    const std::string printed = printable_form(client::AccountToken{"sk-secret-token-value"});
    EXPECT_EQ(printed.find("sk-secret"), std::string::npos) << printed;
    // The expected text takes the mask from the constant, so changing the mask does not break this
    // check, but dropping the field name would.
    EXPECT_EQ(printed, "AccountToken { token: " + std::string(printable::secret_mask) + " }");
    EXPECT_EQ(printable_form(client::SubRenew{"zh", true}), R"(SubRenew { lang: "zh", up: true })");
}

} // namespace qv::protocol
