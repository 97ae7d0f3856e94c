/*
 * Pins the status codes, the error category over them and the connection type helpers to literal
 * values. A code is turned into its name and text and the name back into the code, and whatever
 * has no row ends at the row of 153. The category gives out the same texts through boost error
 * codes, so a changed text can fail in both places. The connection type tests stand apart from
 * that table: they map a value to a name and label, and test single bits and bit groups of a flag
 * word.
 */
#include "log/ConnectTypes.hpp"
#include "log/OrvantisCategory.hpp"
#include "log/StatusCodes.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

using namespace orvantis;

namespace {

TEST(StatusCodes, KnownCodesGiveTheirNameAndText)
{
    struct Case {
        int code;
        const char* name;
        // Null leaves the text unchecked for that row; its name and code are still compared.
        const char* message;
    };
    const Case cases[] = {
        {-99, "VMR_SV_DL_GUARDING", "正在监控中"},
        {-85, "VMR_SV_ST_RESTARTING", "重启启动中..."},
        {-81, "VMR_CMD_0_INIT", "正在执行"},
        {0, "VMR_CMD_EXEC_OK", "成功"},
        {1, "VMR_CMD_EXEC_TIMEOUT", "等待超时"},
        {69, "VMR_DNS_RESOLVE_ERROR", "域名解析失败"},
        {71, "VMR_SERVER_VERSION_TOO_LOW", nullptr},
        {106, "VMR_SERVICE_ACCESS_DENY", "访问服务被禁止(用户设置)"},
        {118, "VMR_UPDATE_NO_NEW_VERSION", "没有新版本"},
        {120, "VMR_NETFLOW_DATA_RUNOUT", nullptr},
        {144, "VMR_EXECUTE_SHELL_FAILED", "操作系统执行命令错误"},
        {153, "VMR_ORV_UNKOWN_ERROR", "未知错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(get_status_name(c.code), c.name);
        if (c.message) {
            EXPECT_STREQ(get_status_message(c.code), c.message);
        }
        EXPECT_EQ(get_status_code(c.name), c.code);
    }
    EXPECT_EQ(VMR_SV_ST_RETRYING, -89);
    EXPECT_EQ(VMR_AUTO_UPDATE_FAILED, 141);
}

TEST(StatusCodes, CodesWithoutARowGiveTheUnknownRow)
{
    // Takes codes outside the range, in the gap below zero and in single holes such as 70; the two
    // extremes would upset a search that subtracts codes and overflows.
    for (int code : {-100, -80, -1, 70, 73, 119, 154, 255, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(get_status_message(code), "未知错误");
        EXPECT_STREQ(get_status_name(code), "VMR_ORV_UNKOWN_ERROR");
    }
}

TEST(StatusCodes, EveryRowIsFoundByItsCodeAndByItsName)
{
    std::set<std::string> names;
    for (std::size_t i = 0; i < status_code_count; ++i) {
        const StatusCodeRow& row = status_code_table[i];
        SCOPED_TRACE(row.name);
        if (i > 0) {
            // Strictly rising codes mean the table is sorted and holds no code twice.
            EXPECT_LT(status_code_table[i - 1].code, row.code);
        }
        // Compares addresses, so being handed the unknown row or a row with equal contents would
        // not pass.
        EXPECT_EQ(&get_status_row(row.code), &row);
        EXPECT_EQ(get_status_code(row.name), row.code);
        EXPECT_EQ(std::strncmp(row.name, "VMR_", 4), 0);
        EXPECT_GT(std::strlen(row.message), 0u);
        names.insert(row.name);
    }
    // The set drops repeats, so equal counts prove that no two rows share a name; otherwise a
    // lookup by name could not give back both codes.
    EXPECT_EQ(names.size(), status_code_count);
    // 19 is the number of codes from -99 to -81, and 151 that of 0 to 153 less 70, 73 and 119,
    // which have no row.
    EXPECT_EQ(status_code_count, 19u + 151u);
}

TEST(StatusCodes, NameLookupIsExact)
{
    EXPECT_EQ(get_status_code("VMR_CMD_EXEC_TIMEOUT"), 1);
    // Case, a trailing space, an empty name and null all end at 153. As that is also the code of a
    // real row, the result alone does not tell a failed lookup from that row's own name.
    EXPECT_EQ(get_status_code("vmr_cmd_exec_timeout"), 153);
    EXPECT_EQ(get_status_code("VMR_CMD_EXEC_TIMEOUT "), 153);
    EXPECT_EQ(get_status_code(""), 153);
    EXPECT_EQ(get_status_code(nullptr), 153);
}

TEST(OrvantisCategory, NamesTheFamilyAndGivesTheUserTexts)
{
    const boost::system::error_category& category = get_orvantis_category();
    EXPECT_STREQ(category.name(), "orvantis");
    EXPECT_EQ(category.message(58), "连接超时");
    EXPECT_EQ(category.message(-1), "未知错误");

    const boost::system::error_code error = make_error_code(VMR_CONNECTION_TIMEOUT);
    EXPECT_EQ(error.value(), 58);
    EXPECT_EQ(error.category(), category);
    EXPECT_EQ(error.message(), "连接超时");
    // Error codes are equal only when number and category both match, so 58 of the system category
    // is a different error.
    EXPECT_NE(error, boost::system::error_code(58, boost::system::system_category()));
}

TEST(ConnectTypes, NamesAndLabelsOfTheFiveRows)
{
    struct Case {
        int value;
        const char* name;
        const char* label;
    };
    // Values must match exactly: 3, -81 and 4096 match no row and get the name and label of 0.
    const Case cases[] = {
        {0, "TERMINAL_CONNECT_UNKOWN", "未知"},     {256, "TERMINAL_CONNECT_TURN", "中继"},
        {512, "TERMINAL_CONNECT_P2P", "点对点"},    {1024, "TERMINAL_CONNECT_DIRECT", "直连"},
        {2048, "TERMINAL_CONNECT_LOCAL", "局域网"}, {3, "TERMINAL_CONNECT_UNKOWN", "未知"},
        {-81, "TERMINAL_CONNECT_UNKOWN", "未知"},   {4096, "TERMINAL_CONNECT_UNKOWN", "未知"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(connect_type_name(c.value), c.name);
        EXPECT_STREQ(connect_type_label(c.value), c.label);
    }
}

TEST(ConnectTypes, FlagPredicates)
{
    struct Case {
        std::uint32_t flags;
        bool bit6_or_7, bit7, bit5, bit1, bits6_7_without_8, fields;
    };
    // Bits count from 0. 0x52 sets bits 1, 4 and 6 and passes the field check; 0xD2 adds bit 7 and
    // fails it, as does 0x16, which has bits 1 and 2 together. 0xD2 and 0x1D2 differ in bit 8
    // alone, which turns bits6_7_without_8 from true to false.
    const Case cases[] = {
        {0x00, false, false, false, false, false, false},
        {0x12, false, false, false, true, false, true},
        {0x22, false, false, true, true, false, true},
        {0x62, true, false, true, true, true, false},
        {0x16, false, false, false, true, false, false},
        {0x52, true, false, false, true, true, true},
        {0x92, true, true, false, true, true, true},
        {0xD2, true, true, false, true, true, false},
        {0x14, false, false, false, false, false, true},
        {0x1D2, true, true, false, true, false, false},
        {0x152, true, false, false, true, false, true},
        {0x10, false, false, false, false, false, false},
        {0x32, false, false, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(has_flag_bit6_or_bit7(c.flags), c.bit6_or_7);
        EXPECT_EQ(has_flag_bit7(c.flags), c.bit7);
        EXPECT_EQ(has_flag_bit5(c.flags), c.bit5);
        EXPECT_EQ(has_flag_bit1(c.flags), c.bit1);
        EXPECT_EQ(has_flag_bits6_7_without_bit8(c.flags), c.bits6_7_without_8);
        EXPECT_EQ(check_flag_fields(c.flags), c.fields);
    }
    EXPECT_TRUE(is_zero_flag(0));
    EXPECT_FALSE(is_zero_flag(-1));
    const std::int32_t one = 1, two = 2;
    const std::uint32_t above = 0xF0000001u, limit = 0xF0000000u;
    // The bound is exclusive: with 1 as the first value, 0xF0000001 passes and 0xF0000000 does
    // not. A first value of 2 fails even with the second above the bound.
    EXPECT_TRUE(check_value_pair(one, above));
    EXPECT_FALSE(check_value_pair(one, limit));
    EXPECT_FALSE(check_value_pair(two, above));
}

} // namespace
