#include "submit/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelrin {
namespace {

std::expected<SendmailOptions, UsageError> Parse(std::vector<std::string_view> args) {
  return ParseSendmailOptions(args);
}

TEST(SendmailOptions, WhatRealCallersPass) {
  // Debian's cron.
  auto cron = Parse({"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"});
  ASSERT_TRUE(cron);
  EXPECT_EQ(cron->full_name, "CronDaemon");
  EXPECT_EQ(cron->dot, DotLine::kIsContent);
  EXPECT_FALSE(cron->header_recipients);
  EXPECT_EQ(cron->recipients, (std::vector<std::string>{"root"}));

  // PHP's default sendmail_path, and mailx.
  auto php = Parse({"-t", "-i"});
  ASSERT_TRUE(php);
  EXPECT_TRUE(php->header_recipients);
  EXPECT_EQ(php->dot, DotLine::kIsContent);
  EXPECT_TRUE(php->recipients.empty());

  auto bundled = Parse({"-tif", "me@example.org", "-F", "Full Name", "-v", "--", "-x", "b@x"});
  ASSERT_TRUE(bundled);
  EXPECT_TRUE(bundled->header_recipients);
  EXPECT_EQ(bundled->dot, DotLine::kIsContent);
  EXPECT_TRUE(bundled->trace);
  EXPECT_EQ(bundled->sender, "me@example.org");
  EXPECT_EQ(bundled->full_name, "Full Name");
  EXPECT_EQ(bundled->recipients, (std::vector<std::string>{"-x", "b@x"}));
}

TEST(SendmailOptions, IgnoredOnesChangeNothing) {
  auto plain = Parse({"a@x"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dot, DotLine::kEndsMessage);
  for (const std::vector<std::string_view>& args : std::vector<std::vector<std::string_view>>{
           {"-odi", "a@x"},
           {"-odb", "-oem", "-oee", "-om", "a@x"},
           {"-B", "7BIT", "a@x"},
           {"-N", "never", "-m", "-U", "a@x"},
           {"-bm", "a@x"},
           {"-o", "em", "a@x"},
           {"a@x", "-oem"},
       }) {
    auto got = Parse(args);
    ASSERT_TRUE(got) << args[0];
    EXPECT_EQ(got->recipients, plain->recipients) << args[0];
    EXPECT_EQ(got->dot, DotLine::kEndsMessage) << args[0];
    EXPECT_FALSE(got->header_recipients) << args[0];
  }
  auto oi = Parse({"-o", "i", "a@x"});
  ASSERT_TRUE(oi);
  EXPECT_EQ(oi->dot, DotLine::kIsContent);
  EXPECT_EQ(oi->recipients, plain->recipients);
  EXPECT_EQ(Parse({"-r", "x@y"})->sender, "x@y");
  EXPECT_EQ(Parse({"-a", "backup", "a@x"})->account, "backup");
  EXPECT_EQ(Parse({"-tabackup"})->account, "backup");
  EXPECT_FALSE(Parse({"a@x"})->account.has_value());
  // A lone "-" is no option.
  EXPECT_EQ(Parse({"-"})->recipients, (std::vector<std::string>{"-"}));
}

TEST(SendmailOptions, RefusedOnes) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"-bs"}, "\"-bs\" is not supported"},
      {{"-bd"}, "\"-bd\" is not supported"},
      {{"-b", "p"}, "\"-bp\" is not supported"},
      {{"-q"}, "unknown option \"-q\""},
      {{"-q1h"}, "unknown option \"-q\""},
      {{"-tx"}, "unknown option \"-x\""},
      {{"a@x", "-f"}, "option \"-f\" needs a value"},
      {{"-F"}, "option \"-F\" needs a value"},
      {{"-\n"}, "unknown option \"-\\n\""},
  };
  for (const auto& [args, text] : cases) {
    auto got = Parse(args);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text, text);
  }
}

}  // namespace
}  // namespace pelrin
