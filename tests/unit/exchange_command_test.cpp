/*
 * Checks the message envelope and the small helpers around it: printing, the choice of which
 * actions are enciphered, building from bytes and serialising back. Wire content is written as hex
 * so that field order and undefined fields show up exactly. Bridge parameters, version comparison
 * and the two command classes are covered too, including who keeps an attachment alive. The tests
 * share no state and can run in any order.
 */
#include "WireTestUtil.hpp"
#include "exchange/Commands.hpp"
#include "exchange/ExchangeCommand.hpp"
#include "exchange/LoginCommand.hpp"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <memory>

using orvantis::ExchangeCommand;
using wire_test::hex;
using wire_test::unhex;

TEST(ExchangeCommand, ToStringPrintsSevenValuesAsSigned32Bit)
{
    const boost::shared_ptr<ExchangeCommand> empty = boost::make_shared<ExchangeCommand>();
    EXPECT_EQ(orvantis::command_to_string(empty),
              "Cmd action:0,type:0,order:0,channel:0,clientid:0,sessionid:0,exchangeid:0");

    const boost::shared_ptr<ExchangeCommand> full = boost::make_shared<ExchangeCommand>();
    full->set_action(5915);
    full->set_type(-7);
    full->set_order(1700000000u);
    full->set_channel(5);
    // Unsigned values past 2147483647 are printed as negative numbers: 4294967293 becomes
    // 4294967293 - 4294967296 = -3.
    full->set_clientid(2147483648u);
    full->set_sessionid(4294967293u);
    full->set_exchangeid(4294967295u);
    full->set_result(46); // not printed
    EXPECT_EQ(orvantis::command_to_string(full),
              "Cmd action:5915,type:-7,order:1700000000,channel:5,clientid:-2147483648,"
              "sessionid:-3,exchangeid:-1");
}

TEST(ExchangeCommand, ToStringOfNoCommandPrintsZeros)
{
    EXPECT_EQ(orvantis::command_to_string(boost::shared_ptr<ExchangeCommand>()),
              "Cmd action:0,type:0,order:0,channel:0,clientid:0,sessionid:0,exchangeid:0");
}

TEST(ExchangeCommand, CipheredActions)
{
    // The enciphered range is 1000 to 7999 without 2090 and 2091. Values next to each limit are
    // tested, and -5107 shows that the sign is not ignored.
    for (int action : {999, 2090, 2091, 8000, -5107, 0, -1000, 2147483647})
        EXPECT_FALSE(orvantis::is_ciphered_action(action)) << action;
    for (int action : {1000, 2089, 2092, 5107, 5903, 5915, 5919, 7999})
        EXPECT_TRUE(orvantis::is_ciphered_action(action)) << action;
}

TEST(ExchangeCommand, ActionCodes)
{
    // Both arrays must keep the same order and the ten entries that the loop counts on. These
    // numbers travel on the wire, so changing one breaks peers that use the old value.
    const int codes[] = {
        orvantis::ACTION_QUERY_SERVERADDR,    orvantis::ACTION_QUERY_SERVERLIST,
        orvantis::ACTION_NODE_CHECKVERSION,   orvantis::ACTION_NODE_AUTOUPDATE,
        orvantis::ACTION_UPSERVICE_GUARD,     orvantis::ACTION_UPSERVICE_UPDATESTOP,
        orvantis::ACTION_UPSERVICE_ECHO,      orvantis::ACTION_UPSERVICE_REGHOST,
        orvantis::ACTION_UPSERVICE_STOPGUARD, orvantis::ACTION_UPSERVICE_REMOVESOFT};
    const int expected[] = {5107, 5115, 5203, 5205, 5903, 5907, 5913, 5915, 5917, 5919};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(codes[i], expected[i]);
        EXPECT_TRUE(orvantis::is_ciphered_action(codes[i]));
    }
}

TEST(ExchangeCommand, CopyOfAnEnvelopeWithUndefinedFieldsSendsThemAgain)
{
    // 7801 is field 15, which the envelope does not define. It survives both the parse and the
    // copy, but moves behind the defined fields when written.
    const boost::shared_ptr<ExchangeCommand> received =
        orvantis::make_exchange_command(unhex("7801 08bb2e 4a026f6b"));
    const boost::shared_ptr<ExchangeCommand> copy = boost::make_shared<ExchangeCommand>(*received);
    EXPECT_EQ(copy->action(), 5947);
    EXPECT_EQ(copy->data(), "ok");
    EXPECT_EQ(hex(orvantis::serialize_message(copy)), "08bb2e4a026f6b7801");
}

TEST(ExchangeCommand, MakeFromMalformedBytesKeepsWhatWasRead)
{
    // The data field announces 9 bytes and none follow. The caller still gets an envelope, with
    // the action read before the break, so a non-null result does not prove that the bytes were
    // well formed.
    const boost::shared_ptr<ExchangeCommand> command =
        orvantis::make_exchange_command(unhex("0805 4a09"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->action(), 5);
}

TEST(ExchangeCommand, BridgeParamsFirstMatchWins)
{
    orvantis::BridgeWeb_ web;
    std::string value = "unchanged";
    EXPECT_FALSE(orvantis::find_bridge_param(web, "a", value));
    EXPECT_EQ(value, "unchanged");

    // Adding a name twice keeps both entries in order, and the search stops at the first, so
    // "second" is stored but never found. Names are case-sensitive, and a failed search leaves the
    // value alone.
    orvantis::add_bridge_param(web, "a", "first");
    orvantis::add_bridge_param(web, "b", "");
    orvantis::add_bridge_param(web, "a", "second");
    EXPECT_TRUE(orvantis::find_bridge_param(web, "a", value));
    EXPECT_EQ(value, "first");
    EXPECT_TRUE(orvantis::find_bridge_param(web, "b", value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(orvantis::find_bridge_param(web, "A", value));
    // Both fields are present, the empty value too.
    EXPECT_EQ(hex(web.SerializeAsString()),
              "120a0a01611205666972737412050a01621200120b0a016112067365636f6e64");
}

TEST(ExchangeCommand, SerializeMessageOfNoneIsEmpty)
{
    EXPECT_EQ(orvantis::serialize_message(boost::shared_ptr<google::protobuf::MessageLite>()), "");
}

TEST(ExchangeCommand, HundredsDiffer)
{
    // Compares the numbers after integer division by 100: 10014 and 10099 both give 100, while
    // 10100 gives 101.
    EXPECT_FALSE(orvantis::hundreds_differ(10014, 10099));
    EXPECT_TRUE(orvantis::hundreds_differ(10014, 10100));
    EXPECT_TRUE(orvantis::hundreds_differ(99, 100));
    EXPECT_FALSE(orvantis::hundreds_differ(0, 99));
    EXPECT_TRUE(orvantis::hundreds_differ(4294967295u, 0));
}

TEST(Commands, DeletingThroughTheBaseRunsTheDerivedDestructor)
{
    struct Derived : orvantis::Commands {
        explicit Derived(bool& destroyed) : destroyed_(destroyed) {}
        ~Derived() override { destroyed_ = true; }
        bool& destroyed_;
    };
    bool destroyed = false;
    // The pointer has the base type, so only a virtual destructor in the base lets reset reach the
    // derived one that sets the flag.
    std::unique_ptr<orvantis::Commands> command(new Derived(destroyed));
    command.reset();
    EXPECT_TRUE(destroyed);
}

TEST(LoginCommand, NewCommandHasAnEmptyLoginNoAttachmentAndTagZero)
{
    const orvantis::LoginCommand command;
    EXPECT_FALSE(command.login().has_action());
    // 6010 is the default of an unset field: it can be read, but has_action is false and it takes
    // no bytes when serialised.
    EXPECT_EQ(command.login().action(), 6010);
    EXPECT_EQ(command.login().ByteSizeLong(), 0u);
    EXPECT_FALSE(command.attachment());
    EXPECT_EQ(command.tag(), 0);
}

TEST(LoginCommand, CopyOfALoginKeepsItsFieldsAndUnknownValues)
{
    orvantis::Login_ login;
    // user "u", mode 2 (not one of the enumeration's values), sid 5
    ASSERT_TRUE(login.ParseFromString(unhex("1a0175 3802 6805")));
    const orvantis::LoginCommand command(login);
    EXPECT_EQ(command.login().user(), "u");
    EXPECT_EQ(command.login().sid(), 5);
    // Mode 2 is kept as an undefined value, so the field reads as unset, yet 3802 is written back
    // after the defined fields.
    EXPECT_FALSE(command.login().has_mode());
    EXPECT_EQ(hex(command.login().SerializeAsString()), "1a017568053802");
    EXPECT_FALSE(command.attachment());
    EXPECT_EQ(command.tag(), 0);
}

TEST(LoginCommand, DestroyingTheCommandReleasesItsAttachment)
{
    // A weak pointer watches without owning. Once the block ends, both the local pointer and the
    // command are gone, so expiry shows that the command's share was released.
    boost::weak_ptr<void> watched;
    {
        orvantis::LoginCommand command;
        const boost::shared_ptr<int> attachment = boost::make_shared<int>(7);
        watched = attachment;
        command.set_attachment(attachment);
        command.set_tag(-3);
        EXPECT_EQ(command.attachment(), attachment);
        EXPECT_EQ(command.tag(), -3);
    }
    EXPECT_TRUE(watched.expired());
}
