// Raising, the per-thread error location, the hooks and the unrecoverable-error box.
#include "i4min/error/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"

namespace {

// Holds its own copy of the source text, so a site taken on a worker thread can be compared after
// that thread has ended.
struct Site {
  std::string source;
  uint32_t line;
};

Site currentSite() {
  const char* source;
  uint32_t line;
  i4_get_error_location(source, line);
  // A null source becomes readable text, because a std::string cannot be built from a null
  // pointer.
  return {source != nullptr ? source : "(null)", line};
}

// Runs body on a fresh thread, whose location starts empty.
template <class Body>
void onFreshThread(Body body) {
  // The join comes before the return, so a body may capture the caller's locals by reference and
  // its results are complete afterwards. An exception that leaves the body would end the program.
  std::thread worker(body);
  worker.join();
}

// Collects what the debug stream receives while a test runs.
class DebugCapture {
 public:
  // saved_ is initialised before the constructor body redirects the global, so it holds the
  // earlier stream.
  DebugCapture() : saved_(i4_debug_stream) { i4_debug_stream = &stream_; }
  ~DebugCapture() {
    // The global must stop pointing at stream_ before its block is freed. The stream does not free
    // the block it grew, so that is done here.
    i4_debug_stream = saved_;
    free4(stream_.buffer());
  }
  // Nothing seeks in this stream, so the position equals the number of bytes written.
  std::string text() { return std::string(reinterpret_cast<char*>(stream_.buffer()), stream_.tell()); }

 private:
  // Starts without a block and grows in steps of 64 bytes.
  i4_buffer_file stream_{nullptr, 0, 64};
  i4_file* saved_;
};

// A hook is a plain function pointer and cannot carry state, so the message is left in a global.
std::string hookMessage;
void recordingHook(const char* message) { hookMessage = message; }

}  // namespace

TEST(Error, ShortReadOnWorkerThreadGivesItsMessageAndSite) {
  i4_set_error_location("elsewhere", 1);
  std::string message;
  Site site;
  onFreshThread([&] {
    uint8_t one = 0x34;
    // One byte is enough for the first half of a 16-bit read, so the raise comes at the second
    // half.
    i4_buffer_file stream(&one, 1, 0);
    try {
      read_16(stream);
    } catch (i4_err& error) {
      message = error.message;
    }
    // Taken inside the worker, because the location belongs to the thread; after the join it would
    // be the main thread's.
    site = currentSite();
  });
  EXPECT_EQ(message, "read_16 error");
  EXPECT_EQ(site.source, "i4min\\file\\file");
  EXPECT_EQ(site.line, 56u);
  EXPECT_EQ(currentSite().source, "elsewhere");  // the main thread's own site is untouched
}

TEST(Error, LocationIsEmptyInAFreshThreadAndKeptAfterUse) {
  Site fresh, kept;
  onFreshThread([&] {
    fresh = currentSite();
    i4_set_error_location("somewhere", 12);
    i4_set_error_location(nullptr, 99);  // a null source records nothing
    // This result is dropped on purpose: the next call shows that reading the location does not
    // clear it.
    currentSite();
    kept = currentSite();
  });
  EXPECT_EQ(fresh.source, "(null)");
  EXPECT_EQ(fresh.line, 0u);
  EXPECT_EQ(kept.source, "somewhere");
  EXPECT_EQ(kept.line, 12u);
}

// Two threads raise 2000 times each and compare the site after every raise. A location shared
// between them would sooner or later show the other thread's name or line.
TEST(Error, ThreadsRaisingAtOnceEachKeepTheirOwnSite) {
  // Both threads may count a mismatch at the same time, hence the atomic.
  std::atomic<int> wrong{0};
  auto body = [&wrong](const char* source, uint32_t line) {
    for (int i = 0; i < 2000; ++i) {
      try {
        I4_RAISE(source, line, "boom %d", i);
      } catch (i4_err&) {
      }
      Site site = currentSite();
      if (site.source != source || site.line != line) ++wrong;
    }
  };
  std::thread a(body, "thread-a", 1u), b(body, "thread-b", 2u);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Error, RaiseFormatsAndCutsTheMessageTo499Characters) {
  // This hook returns instead of throwing, so i4_raise_error returns too and the test can go on to
  // look at the message.
  i4_set_error_hook(recordingHook);
  i4_raise_error("%s=%d", "count", -3);
  EXPECT_EQ(hookMessage, "count=-3");
  std::string longText(600, 'q');
  i4_raise_error("%s", longText.c_str());
  EXPECT_EQ(hookMessage, std::string(499, 'q'));
  i4_set_error_hook(nullptr);  // the default again: throws
  EXPECT_THROW(i4_raise_error("again"), i4_err);
}

TEST(Error, ErrCopiesAreDeep) {
  i4_err original("disk full");
  i4_err copy(original);
  EXPECT_STREQ(copy.message, "disk full");
  // Different pointers with equal text: each error has its own copy, so one can be destroyed
  // without harming the other.
  EXPECT_NE(copy.message, original.message);
  i4_err other("x");
  other = original;
  EXPECT_STREQ(other.message, "disk full");
  EXPECT_NE(other.message, original.message);
  i4_err& self = other;
  // Self-assignment must keep the message; releasing the old text before copying would lose it.
  other = self;
  EXPECT_STREQ(other.message, "disk full");
}

// Every raising site of the library, with the message and location it records.
TEST(Error, LibraryRaisingSites) {
  struct Case {
    const char* what;
    void (*raise)();
    const char* message;
    const char* source;
    uint32_t line;
  };
  // Static, because a lambda without captures, as a function pointer requires, cannot use a local
  // array of the test.
  static uint8_t bytes[3] = {1, 2, 3};
  const Case cases[] = {
      {"read_8",
       [] {
         // A length of 0 over a real array gives a stream that is at its end from the start.
         i4_buffer_file s(bytes, 0, 0);
         read_8(s);
       },
       "read_8 error", "i4min\\file\\file", 33},
      {"readAll",
       [] {
         uint8_t d[4];
         i4_buffer_file s(bytes, 3, 0);
         readAll(s, d, 4);
       },
       "readAll error", "i4min\\file\\file", 44},
      {"read_16",
       [] {
         i4_buffer_file s(bytes, 1, 0);
         read_16(s);
       },
       "read_16 error", "i4min\\file\\file", 56},
      {"read_32",
       [] {
         i4_buffer_file s(bytes, 3, 0);
         read_32(s);
       },
       "read_32 error", "i4min\\file\\file", 69},
      {"string read",
       [] {
         // The length 0xFFFF is itself refused, so the error comes from the string reader and not
         // from a short read of text.
         uint8_t b[2] = {0xFF, 0xFF};
         i4_buffer_file s(b, 2, 0);
         i4_string t(s);
       },
       "read string error", "i4min\\string\\string", 47},
      {"string write",
       [] {
         // One byte of room cannot even take the two-byte length prefix.
         i4_buffer_file s(bytes, 1, 0);
         i4_write_string(s, "abc");
       },
       "write string error", "i4min\\string\\string", 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so a raise that records no site shows up as "reset" and cannot pass on
    // the site of the case before.
    i4_set_error_location("reset", 0);
    try {
      c.raise();
      ADD_FAILURE() << "did not raise";
    } catch (i4_err& error) {
      EXPECT_STREQ(error.message, c.message);
    }
    Site site = currentSite();
    EXPECT_EQ(site.source, c.source);
    EXPECT_EQ(site.line, c.line);
  }
}

TEST(Error, UnrecoverableBoxCaption) {
  // A fresh thread has no location, which gives the first caption without its "at" part.
  onFreshThread([] {
    testing::internal::CaptureStderr();
    i4_report_unrecoverable(i4_err("lost"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unrecoverable error\nlost\n");

    i4_set_error_location("i4min\\file\\file", 33);
    testing::internal::CaptureStderr();
    i4_report_unrecoverable(i4_err("read_8 error"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecoverable error at i4min\\file\\file:33\nread_8 error\n");

    // The caption is cut at 198 characters.
    std::string source(300, 's');
    i4_set_error_location(source.c_str(), 1);
    testing::internal::CaptureStderr();
    i4_report_unrecoverable(i4_err("m"));
    // "Unrecoverable error at " takes 23 characters, which leaves room for 175 of the 300 letters;
    // the colon and line number are cut off entirely.
    std::string caption = ("Unrecoverable error at " + source).substr(0, 198);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), caption + "\nm\n");
  });
}

TEST(Error, DefaultWarningAndAlertHooksPrintOnTheDebugStream) {
  // The first warning needs an empty location, which only a fresh thread is sure to have.
  onFreshThread([] {
    DebugCapture capture;
    EXPECT_EQ(i4_warning("no site"), 0);
    i4_set_error_location("src", 9);
    EXPECT_EQ(i4_warning("with site"), 0);
    i4_string text("alerted");
    i4_alert(text);
    // The site appears in the warning only once it is set, and the alert adds no line feed.
    EXPECT_EQ(capture.text(), "Warning no site\nWarning (src:9) : with site\nalerted");
  });
}

TEST(Error, BoxHooksAnswerOkAndWriteCaptionAndText) {
  DebugCapture capture;
  testing::internal::CaptureStderr();
  EXPECT_EQ(i4_box_warning_hook("careful"), 1);
  // The warning text comes out once by itself, then again under its caption.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "careful\nWarning!\ncareful\n");

  i4_string text("look");
  testing::internal::CaptureStderr();
  EXPECT_EQ(i4_box_alert_hook(text), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Alert\nlook\n");
  // The earlier warning left nothing on the debug stream; only the alert is there.
  EXPECT_EQ(capture.text(), "Alert : look");

  i4_set_warning_hook(i4_box_warning_hook);
  testing::internal::CaptureStderr();
  EXPECT_EQ(i4_warning("w"), 1);
  // The text is not needed, but the capture must be ended to give stderr back.
  testing::internal::GetCapturedStderr();
  i4_set_warning_hook(nullptr);
}

TEST(Error, DebugPrintCountsBytesAndDropsWithoutAStream) {
  {
    DebugCapture capture;
    EXPECT_EQ(i4_debug_print("n=%d\n", 42), 5u);
    EXPECT_EQ(capture.text(), "n=42\n");
  }
  i4_file* saved = i4_debug_stream;
  i4_debug_stream = nullptr;
  // Without a stream the count is 0, not the length the text would have had.
  EXPECT_EQ(i4_debug_print("dropped %d", 1), 0u);
  i4_debug_stream = saved;
}
