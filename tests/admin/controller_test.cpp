// The remote controller and its channel, without a network: login checks and what a
// refused login sees, commands and quit before and after a login, every printed
// message sent as one text while attached, the output given back at destruction,
// and printing threads racing logins and departures.
#include "server/admin/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "server/admin/console.h"
#include "server/admin/controller_channel.h"
#include "server/admin/login_backoff.h"
#include "server/tasks/packet.h"
#include "support/recording_channel.h"
#include "support/test_client.h"

namespace {

// The texts of the 0x38 messages queued on a controller, in order.
std::vector<std::string> sentTexts(Connection& connection) {
  std::vector<std::string> texts;
  // The queue's lock is held for the whole walk, so no thread that takes it can change the nodes
  // in between.
  i4_lock guard(connection.sendQueue().lock());
  // The list ends at a node whose item is null, not at a null node, so an empty queue still has a
  // head to read and yields no texts.
  for (PtrList::Node* n = connection.sendQueue().head(); n->item != nullptr; n = n->next) {
    auto* packet = static_cast<Packet*>(n->item);
    // A body is the opcode, a 16-bit length with its low byte first, then the text without a
    // terminator: "Valid\n" has length 6 and makes a body of 9 bytes.
    const uint8_t* body = packet->body().buffer();
    EXPECT_EQ(body[0], Controller::kOpText);
    const uint32_t length = body[1] | body[2] << 8;
    EXPECT_EQ(packet->bodyLength(), 3 + length);
    texts.emplace_back(reinterpret_cast<const char*>(body + 3), length);
  }
  return texts;
}

// Hands the fields (what follows the opcode) to the controller as one message.
bool deliver(Controller& controller, uint8_t opcode, std::string fields) {
  // The string is taken by value, so the bytes behind the buffer last until handleMessage has
  // returned.
  i4_buffer_file body(fields.data(), static_cast<uint32_t>(fields.size()), 0);
  return controller.handleMessage(opcode, body);
}

std::string loginFields(const std::string& name, const std::string& password) {
  return wireText(name) + wireText(password);
}

// Gives each test a console with one account and one command, "x", and makes local_ the current
// channel. A controller made in a test body is destroyed before these members, so it can still
// give the output back to local_ and detach from console_.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.setAdmin("pim", "pimword");
    // The counter is static and outlives each fixture, so it has to start again from zero here.
    ran_.store(0);
    console_.addCommand("x", [](Console&, char*) {
      ran_.fetch_add(1);
      // The channel is looked up when the command runs, so the answer follows the output to
      // whichever controller is attached then.
      currentChannel()->printLine("ran");
    });
  }

  // A refused login is reported but the controller is returned all the same. The caller owns it,
  // and destroying it is what frees the console for the next login.
  std::unique_ptr<Controller> loggedIn() {
    auto controller = std::make_unique<Controller>(nullptr, nullptr, &console_);
    EXPECT_TRUE(deliver(*controller, Controller::kOpLogin, loginFields("pim", "pimword")));
    return controller;
  }

  // Sees only what local_ holds now; text printed before a clear() is out of its reach.
  bool passwordSeen() {
    for (auto& entry : local_.entries())
      if (entry.text.find("pimword") != std::string::npos) return true;
    return false;
  }

  RecordingChannel local_;
  // Declared after local_, whose address it holds, so it is destroyed first.
  ScopedChannel scoped_{&local_};
  Console console_;
  static std::atomic<int> ran_;
};

std::atomic<int> ControllerTest::ran_{0};

TEST_F(ControllerTest, GoodLoginAttachesAndValidIsTheFirstText) {
  auto controller = loggedIn();
  EXPECT_TRUE(controller->loggedIn());
  EXPECT_EQ(console_.attachedController(), controller.get());
  EXPECT_NE(currentChannel(), &local_);
  // The login line went out before the output moved, with the password masked.
  EXPECT_EQ(local_.texts(RecordingChannel::kVerbose),
            std::vector<std::string>{"CONT_LOGIN: pim, ********\n"});
  EXPECT_EQ(sentTexts(*controller), std::vector<std::string>{"Valid\n"});
  EXPECT_FALSE(passwordSeen());
}

TEST_F(ControllerTest, EveryPrintedMessageIsSentAsOneTextAndNothingLocally) {
  auto controller = loggedIn();
  local_.clear();
  OutputChannel* out = currentChannel();
  // The verbose switch is off, yet the printVerbose text below must still be sent: this channel
  // does not hold verbose text back.
  ASSERT_FALSE(out->verbose());
  out->printLine("Using IP: %s\n", "1.2.3.4");
  // The argument itself contains "%s" and must arrive unchanged, which fails if formatted text is
  // ever used as a format again.
  out->printMessage("ERROR: %s", "%s stays");
  out->printVerbose("verbose %d", 7);
  out->printLine("%s", std::string(300, 'z').c_str());
  // No line end is added to a line here, so the one after the address comes from the format. The
  // 300 letters are cut to 255.
  const std::vector<std::string> expected = {"Valid\n", "Using IP: 1.2.3.4\n", "ERROR: %s stays", "verbose 7",
                                             std::string(255, 'z')};
  EXPECT_EQ(sentTexts(*controller), expected);
  EXPECT_TRUE(local_.entries().empty());
}

TEST_F(ControllerTest, RefusedLoginsAreDroppedWithoutAnswer) {
  struct Case {
    const char* what;
    const char* name;
    const char* password;
  };
  const std::vector<Case> cases = {
      {"wrong password", "pim", "pimwor"},
      {"wrong name", "PIM", "pimword"},
      {"empty texts", "", ""},
  };
  for (const Case& c : cases) {
    local_.clear();
    adminLoginBackoff().succeeded(0);  // each case heard, not held by the one before
    Controller controller(nullptr, nullptr, &console_);
    EXPECT_FALSE(deliver(controller, Controller::kOpLogin, loginFields(c.name, c.password))) << c.what;
    EXPECT_FALSE(controller.loggedIn()) << c.what;
    EXPECT_TRUE(sentTexts(controller).empty()) << c.what;
    EXPECT_EQ(local_.texts(RecordingChannel::kVerbose).back(), "Not Valid\n") << c.what;
    EXPECT_EQ(currentChannel(), &local_) << c.what;
  }
  // Right after a failure, even the right password is refused unchecked, and told so.
  {
    Controller controller(nullptr, nullptr, &console_);
    EXPECT_FALSE(deliver(controller, Controller::kOpLogin, loginFields("pim", "pimword")));
    EXPECT_EQ(sentTexts(controller), std::vector<std::string>{"Not Valid: too soon after a failed login\n"});
    EXPECT_FALSE(passwordSeen());
  }
  adminLoginBackoff().succeeded(0);
  // Without credentials nobody gets in.
  console_.setAdmin(nullptr, nullptr);
  Controller controller(nullptr, nullptr, &console_);
  EXPECT_FALSE(deliver(controller, Controller::kOpLogin, loginFields("pim", "pimword")));
  EXPECT_FALSE(passwordSeen());
}

TEST_F(ControllerTest, OnlyOneControllerAtATime) {
  auto first = loggedIn();
  Controller second(nullptr, nullptr, &console_);
  // The name and password are right; the login is refused because the console already has a
  // controller attached.
  EXPECT_FALSE(deliver(second, Controller::kOpLogin, loginFields("pim", "pimword")));
  EXPECT_TRUE(sentTexts(second).empty());
  // The refusal is printed on the channel of the moment: the first controller's.
  EXPECT_EQ(sentTexts(*first).back(), "Not Valid\n");
  EXPECT_EQ(console_.attachedController(), first.get());
}

TEST_F(ControllerTest, NothingRunsBeforeLogin) {
  Controller controller(nullptr, nullptr, &console_);
  // True means the connection is kept: a command or quit before login is ignored, while a refused
  // login returns false.
  EXPECT_TRUE(deliver(controller, Controller::kOpCommand, wireText("x")));
  EXPECT_TRUE(deliver(controller, Controller::kOpQuit, ""));
  // An unread, even malformed, command body is never looked at.
  EXPECT_TRUE(deliver(controller, Controller::kOpCommand, "\xff"));
  EXPECT_EQ(ran_.load(), 0);
  EXPECT_TRUE(console_.running());
  EXPECT_TRUE(sentTexts(controller).empty());
}

TEST_F(ControllerTest, CommandsRunAndAnswerOnTheControllerThenQuitStops) {
  auto controller = loggedIn();
  // The first word alone picks the command, so the words after it do not stop "x" from being
  // found.
  EXPECT_TRUE(deliver(*controller, Controller::kOpCommand, wireText("x with words")));
  EXPECT_TRUE(deliver(*controller, Controller::kOpCommand, wireText("nope")));
  EXPECT_EQ(ran_.load(), 1);
  EXPECT_EQ(sentTexts(*controller),
            (std::vector<std::string>{"Valid\n", "ran", "Unrecognized command. type ? for help\n"}));
  EXPECT_TRUE(console_.running());
  EXPECT_TRUE(deliver(*controller, Controller::kOpQuit, ""));
  EXPECT_FALSE(console_.running());
}

TEST_F(ControllerTest, MalformedBodiesRaise) {
  Controller controller(nullptr, nullptr, &console_);
  // The length announces five characters and two follow. The explicit size of 4 is needed because
  // the zero byte would otherwise end the string early.
  EXPECT_THROW(deliver(controller, Controller::kOpLogin,
                       std::string("\x05\x00"
                                   "ab",
                                   4)),
               i4_err);
  // The name is whole but the password is missing altogether.
  EXPECT_THROW(deliver(controller, Controller::kOpLogin, wireText("pim")), i4_err);
  // The length bytes announce 65535 characters and three follow.
  EXPECT_THROW(deliver(controller, Controller::kOpLogin, std::string("\xff\xff", 2) + "pim"), i4_err);
  auto logged = loggedIn();
  // After a login the command body is read, so nine announced characters with one present now
  // raise, where the same opcode was ignored before login.
  EXPECT_THROW(deliver(*logged, Controller::kOpCommand,
                       std::string("\x09\x00"
                                   "x",
                                   3)),
               i4_err);
}

TEST_F(ControllerTest, DestructionGivesTheOutputBackAndTheChannelIsReused) {
  auto controller = loggedIn();
  // Kept on purpose beyond the controller's life, as a printing thread might do; the channel
  // therefore has to outlive its controller.
  OutputChannel* channel = currentChannel();
  controller.reset();
  EXPECT_EQ(currentChannel(), &local_);
  EXPECT_EQ(console_.attachedController(), nullptr);
  // A thread still holding the old pointer prints into nothing.
  channel->printLine("late");
  local_.clear();
  currentChannel()->printLine("local again");
  EXPECT_EQ(local_.texts(RecordingChannel::kLine), std::vector<std::string>{"local again"});

  auto next = loggedIn();
  EXPECT_EQ(currentChannel(), channel);  // no new channel for each login
  // Nothing carries over in the reused channel: "late" does not turn up at the new controller.
  EXPECT_EQ(sentTexts(*next), std::vector<std::string>{"Valid\n"});
}

TEST_F(ControllerTest, SecondLoginMessageDropsTheController) {
  auto controller = loggedIn();
  // The console is already taken, by this very controller, so even the right password is refused.
  // It stays attached until destroyed, which is why it receives the refusal itself.
  EXPECT_FALSE(deliver(*controller, Controller::kOpLogin, loginFields("pim", "pimword")));
  EXPECT_EQ(sentTexts(*controller).back(), "Not Valid\n");
  controller.reset();  // what the pool does with a dropped connection
  EXPECT_EQ(currentChannel(), &local_);
}

// A logged-in controller that sends nothing for the idle limit is dropped, so its slot
// frees; one that has not logged in is left to its login deadline.
TEST_F(ControllerTest, AnIdleControllerIsDroppedAtItsLimit) {
  Controller::setIdleLimitMs(1000);
  auto controller = loggedIn();
  const uint64_t now = Connection::nowMs();
  EXPECT_EQ(Controller::dropStalled(now), 0);
  EXPECT_FALSE(controller->closing());
  EXPECT_EQ(Controller::dropStalled(now + 2000), 1);
  EXPECT_TRUE(controller->closing());
  controller.reset();  // what the pool does with a dropped connection
  Controller::setIdleLimitMs(0);
  auto unlimited = loggedIn();
  EXPECT_EQ(Controller::dropStalled(now + 5000), 0) << "0: no idle limit";
  Controller::setIdleLimitMs(Controller::kIdleLimitMs);
}

TEST_F(ControllerTest, AChannelWhoseControllerLeftSendsNothing) {
  RecordingChannel wrapped;
  Controller controller(nullptr, nullptr, &console_);
  ControllerChannel channel(&controller, &wrapped);
  channel.printLine("sent");
  EXPECT_EQ(sentTexts(controller), (std::vector<std::string>{"sent"}));
  channel.clearController();
  channel.printLine("dropped");
  EXPECT_EQ(sentTexts(controller).size(), 1u);
}

TEST_F(ControllerTest, PrintersRaceLoginsAndDepartures) {
  std::atomic<bool> done{false};
  std::vector<std::thread> printers;
  for (int t = 0; t < 3; ++t)
    printers.emplace_back([&done] {
      // The channel is fetched anew for each message, but a controller can still depart between
      // the fetch and the print, so the fetched pointer must stay usable.
      for (int i = 0; i < 20000 && !done.load(); ++i) currentChannel()->printVerbose("tick %d", i);
    });
  for (int round = 0; round < 200; ++round) {
    // Destroyed at the end of each round; otherwise the next login would be refused because the
    // console is taken.
    auto controller = loggedIn();
    ASSERT_TRUE(controller->loggedIn());
  }
  done.store(true);
  // The printers may still be using local_, so they are joined before the fixture goes away.
  for (auto& printer : printers) printer.join();
  EXPECT_EQ(currentChannel(), &local_);
}

}  // namespace
