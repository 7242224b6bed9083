// The qvcomm program's parts, called in the same process: each subcommand's option table and
// operand checks, and its help.
#include "barcode/ean13.h"
#include "tools/qvcomm/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvcomm::Parsed;

// Reads args (the subcommand's name first) as the program does, without acting on them.
Parsed Check(std::vector<std::string> args) {
  const qvcomm::Command* c = qvcomm::FindCommand(args.at(0));
  if (!c) return {Parsed::kUsage, "no such command"};
  args.erase(args.begin());
  return c->check(args);
}

TEST(QvcommOptions, EachRowGivesItsOutcome) {
  struct Case {
    std::vector<std::string> args;
    Parsed::Status status;
    std::string error;  // the whole message, for kUsage
  } cases[] = {
      {{"ports"}, Parsed::kOk, ""},
      {{"ports", "-v", "--json"}, Parsed::kOk, ""},
      {{"ports", "--wide"}, Parsed::kUsage, "unknown option --wide"},
      {{"ports", "extra"}, Parsed::kUsage, "unexpected argument extra"},
      {{"ports", "--json=yes"}, Parsed::kUsage, "--json takes no value"},
      {{"map", "COM6", "/dev/ttyS0", "--force"}, Parsed::kOk, ""},
      {{"map", "COM6", "/dev/ttyS0", "--force=no"}, Parsed::kUsage, "--force takes no value"},
      {{"map", "COM0", "/dev/ttyS0"}, Parsed::kUsage,
       "\"COM0\" is not a port name: use COM followed by a number from 1 to 255"},
      {{"map", "COM256", "/dev/ttyS0"}, Parsed::kUsage,
       "\"COM256\" is not a port name: use COM followed by a number from 1 to 255"},
      {{"map", "COM07", "/dev/ttyS0"}, Parsed::kUsage,
       "\"COM07\" is not a port name: use COM followed by a number from 1 to 255"},
      {{"map", "\x1b[2J", "/dev/ttyS0"}, Parsed::kUsage,
       "\"\\x1B[2J\" is not a port name: use COM followed by a number from 1 to 255"},
      {{"map", "COM6"}, Parsed::kUsage, "expected a port name and a device path"},
      {{"map", "--", "COM6", "-f"}, Parsed::kOk, ""},  // after "--", -f is an operand
      {{"unmap", "COM6", "COM7"}, Parsed::kUsage, "expected one port name"},
      {{"unmap", "-h"}, Parsed::kHelp, ""},
      {{"read", "COM5", "--baud", "115200", "--parity=even", "--end", "0x0d", "--any-chars"}, Parsed::kOk, ""},
      {{"read", "COM5", "--parity", "big"}, Parsed::kUsage,
       "--parity takes none, odd, even, mark or space, not \"big\""},
      {{"read", "COM5", "--baud", "12x"}, Parsed::kUsage, "--baud takes a rate from 50 to 4000000, not \"12x\""},
      {{"read", "COM5", "--baud"}, Parsed::kUsage, "--baud needs a rate from 50 to 4000000"},
      {{"read", "COM5", "--end", "CRLF"}, Parsed::kUsage,
       "--end takes one character, CR, LF, TAB, STX, ETX, ESC, NUL or a code 0..255, not \"CRLF\""},
      {{"read", "COM5", "--end", "0x100"}, Parsed::kUsage,
       "--end takes one character, CR, LF, TAB, STX, ETX, ESC, NUL or a code 0..255, not \"0x100\""},
      {{"read", "COM5", "--no-auto-detect"}, Parsed::kOk, ""},  // CR and LF still end codes
      {{"read", "COM5", "--digits", "--no-auto-detect"}, Parsed::kUsage,
       "with --digits --no-auto-detect only an end character ends a barcode: give --end CHAR"},
      {{"read", "/dev/ttyUSB0"}, Parsed::kOk, ""},
      {{"read", "/dev/serial/by-id/usb-Scanner_1234-if00-port0"}, Parsed::kOk, ""},
      {{"read", "rfc2217://127.0.0.1:7000"}, Parsed::kOk, ""},
      {{"read", "tcp://[::1]:4001"}, Parsed::kOk, ""},
      {{"read", "ttyUSB0"}, Parsed::kUsage,
       "\"ttyUSB0\" is not a port: give COMn (qvcomm ports lists the ports present, qvcomm map COMn "
       "PATH names a device), a device path such as /dev/ttyUSB0, or rfc2217://HOST:PORT or "
       "tcp://HOST:PORT"},
      {{"read", "COM0"}, Parsed::kUsage,
       "\"COM0\" is not a port: give COMn (qvcomm ports lists the ports present, qvcomm map COMn "
       "PATH names a device), a device path such as /dev/ttyUSB0, or rfc2217://HOST:PORT or "
       "tcp://HOST:PORT"},
      {{"read", "COM5", "--no-auto-detect", "--end", "LF"}, Parsed::kOk, ""},
      {{"read", "COM5", "--json=1"}, Parsed::kUsage, "--json takes no value"},
      {{"read", "COM5", "--log="}, Parsed::kUsage, "--log takes a file name, not \"\""},
      {{"read", "COM5", "--count", "0"}, Parsed::kUsage, "--count takes a number of barcodes from 1, not \"0\""},
      {{"read"}, Parsed::kUsage, "expected one port name"},
      {{"read", "COM5", "--help"}, Parsed::kHelp, ""},
      {{"type", "COM5", "--layout", "cz", "--suffix=tab", "--prefix", "", "--key-delay", "5", "--dry-run"},
       Parsed::kOk, ""},
      {{"type", "COM5", "--suffix", "space"}, Parsed::kUsage, "--suffix takes enter, tab or none, not \"space\""},
      {{"type", "COM5", "--key-delay", "2000"}, Parsed::kUsage,
       "--key-delay takes milliseconds from 0 to 1000, not \"2000\""},
      {{"type", "COM5", "--layout="}, Parsed::kUsage, "--layout takes an XKB layout name, not \"\""},
      {{"type", "COM5", "--digits", "--no-auto-detect"}, Parsed::kUsage,
       "with --digits --no-auto-detect only an end character ends a barcode: give --end CHAR"},
      {{"read", "COM5", "--reconnect", "--publish", "mqtts://station@broker:8884/site/codes", "--ca", "/etc/ca.pem",
        "--password-file", "/etc/pw", "--spool-size", "64", "--exec", "/bin/logger -t scan"}, Parsed::kOk, ""},
      {{"read", "COM5", "--publish", "mqtt://station:s3cret@broker/codes"}, Parsed::kUsage,
       "--publish mqtt://station:s3cret@broker/codes: holds a password: give it in QVCOMM_MQTT_PASSWORD or "
       "--password-file FILE, never on the command line"},
      {{"read", "COM5", "--publish", "mqtt://broker/codes", "--ca", "/etc/ca.pem"}, Parsed::kUsage,
       "--ca is for an mqtts:// broker"},
      {{"read", "COM5", "--password-file", "/etc/pw"}, Parsed::kUsage, "--ca and --password-file go with --publish"},
      {{"read", "COM5", "--spool-size", "0"}, Parsed::kUsage, "--spool-size takes MiB from 1 to 4096, not \"0\""},
      {{"read", "COM5", "--exec", "  "}, Parsed::kUsage, "--exec takes a command, not \"  \""},
      {{"read", "COM5", "--config", "/nonexistent/COM5.conf"}, Parsed::kUsage,
       "--config takes a readable file of options, not \"/nonexistent/COM5.conf\""},
      {{"simulate"}, Parsed::kOk, ""},
      {{"simulate", "COM9", "--demo", "--delay=20", "--terminator", "crlf", "--count", "3"}, Parsed::kOk, ""},
      {{"simulate", "--terminator", "TAB"}, Parsed::kUsage, "--terminator takes CR, LF, CRLF or none, not \"TAB\""},
      {{"simulate", "--delay", "soon"}, Parsed::kUsage, "--delay takes milliseconds from 0 to 3600000, not \"soon\""},
      {{"simulate", "COM1", "COM2"}, Parsed::kUsage, "expected at most one port name"},
      {{"simulate", "--demo", "COM9"}, Parsed::kOk, ""},  // COM9 is no kind: the operand
      {{"simulate", "--demo", "qr", "COM9", "--no-wait"}, Parsed::kOk, ""},
      {{"simulate", "--demo=code128", "COM9", "COM10"}, Parsed::kUsage, "expected at most one port name"},
      {{"simulate", "--demo=pdf417"}, Parsed::kUsage, "--demo takes ean13, code128 or qr, not \"pdf417\""},
      {{"simulate", "--no-wait=yes"}, Parsed::kUsage, "--no-wait takes no value"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const Parsed p = Check(c.args);
    EXPECT_EQ(p.status, c.status) << line << "\n" << p.error;
    EXPECT_EQ(p.error, c.error) << line;
  }
}

TEST(QvcommOptions, EveryCommandHasHelpWithItsOptions) {
  ASSERT_GE(qvcomm::Commands().size(), 5u);
  for (const qvcomm::Command* c : qvcomm::Commands()) {
    const std::string help = c->help();
    EXPECT_EQ(help.rfind("usage: qvcomm " + std::string(c->usage) + "\n", 0), 0u) << help;
    EXPECT_FALSE(c->summary.empty()) << c->name;
    EXPECT_EQ(qvcomm::FindCommand(c->name), c);
  }
  const std::string read = qvcomm::FindCommand("read")->help();
  EXPECT_NE(read.find("\n  --baud N                 bits per second\n"), std::string::npos) << read;
  // A long value name puts the help line under its column on the next line.
  EXPECT_NE(read.find("\n  --parity none|odd|even|mark|space\n"), std::string::npos) << read;
  EXPECT_NE(read.find("\nLine settings (defaults: 9600 8N1, rtscts):\n"), std::string::npos) << read;
}

// What the permission message advises, by the device file's owner, group and mode.
TEST(QvcommOutput, PermissionAdviceFollowsTheDevice) {
  using qv::platform::FileOwner;
  const std::string head = "permission denied: you need read and write access to /dev/ttyS0, which belongs to ";
  struct Case {
    FileOwner owner;
    std::string text;
  } cases[] = {
      {{"root", "dialout", 0660, false, false},
       head + "user root and group dialout (mode 0660); members of the group dialout have it: sudo "
              "usermod -aG dialout ann, then log out and in again"},
      {{"root", "uucp", 0660, false, false},
       head + "user root and group uucp (mode 0660); members of the group uucp have it: sudo "
              "usermod -aG uucp ann, then log out and in again"},
      {{"root", "dialout", 0660, false, true},
       head + "user root and group dialout (mode 0660); you are in the group dialout but this "
              "session is not yet: log out and in again"},
      {{"root", "root", 0600, false, false},
       head + "user root and group root (mode 0600); no group of users may use it: ask the "
              "administrator to give it one (a udev rule with GROUP=\"dialout\", MODE=\"0660\")"},
      {{"bob", "dialout", 0600, false, false},
       head + "user bob and group dialout (mode 0600); no group of users may use it: ask the "
              "administrator to give it one (a udev rule with GROUP=\"dialout\", MODE=\"0660\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(qvcomm::PermissionReason("/dev/ttyS0", c.owner, true, "ann"), c.text);
  EXPECT_EQ(qvcomm::PermissionReason("/dev/ttyS0", {}, false, "ann"),
            "permission denied: you need read and write access to /dev/ttyS0");
}

TEST(QvcommOutput, JsonTellsEveryBarcodeApart) {
  struct Case {
    std::string code, members;
  } cases[] = {
      {"4006381333931", "\"barcode\":\"4006381333931\""},
      {"A\x1B" "B", "\"barcode\":\"A\\u001bB\""},
      {"A\\x1BB", "\"barcode\":\"A\\\\x1BB\""},
      {"\xC3\xA9", "\"barcode\":\"\xC3\xA9\""},
      {"\xE9", "\"barcode\":\"\\ufffd\",\"hex\":\"E9\""},
      {"\xEF\xBF\xBD", "\"barcode\":\"\xEF\xBF\xBD\""},
      {"x\"\xFFy", "\"barcode\":\"x\\\"\\ufffdy\",\"hex\":\"7822FF79\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvcomm::BarcodeJson("COM3", c.code, "T"),
              "{\"port\":\"COM3\"," + c.members + ",\"time\":\"T\"}");
}

TEST(QvcommEan13, CheckDigitOfKnownCodes) {
  EXPECT_EQ(qv::barcode::Ean13(400638133393ULL), "4006381333931");
  EXPECT_EQ(qv::barcode::Ean13(590123412345ULL), "5901234123457");
  EXPECT_EQ(qv::barcode::Ean13(0), "0000000000000");
  EXPECT_EQ(qv::barcode::Ean13(1000000000001ULL), "0000000000017");  // the twelve low digits
}

}  // namespace
