// The POSIX console on a real terminal (a pseudo-terminal): positioned,
// coloured drawing without scrolling, code page 437 shown as Unicode in a
// UTF-8 locale, and no control byte from the program's text reaching the
// terminal.

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace qx {
namespace {

// Runs the drawing calls in a child whose standard output is a 40 x 10
// terminal with the given locale, and returns what reached the terminal.
std::string DrawOnTerminal(const char* locale, void (*draw)(Env*)) {
  int master = -1;
  int slave = -1;
  struct winsize ws {};
  ws.ws_col = 40;
  ws.ws_row = 10;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return "openpty failed";
  struct termios raw {};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    dup2(slave, STDOUT_FILENO);
    close(slave);
    setenv("LC_ALL", locale, 1);
    draw(Env::Default());
    _exit(0);
  }
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

void DrawWrappingText(Env* env) {
  if (!env->ConsoleIsInteractive()) return;
  int columns = 0;
  int rows = 0;
  env->ConsoleSize(&columns, &rows);
  if (columns != 40 || rows != 10) return;
  const uint8_t chars[] = {'a', 'b', 0x1B, 0xF9, 0xC4};
  const uint8_t attrs[] = {0x0C, 0x0C, 0x1F, 0x1F, 0x1F};
  env->ConsoleDraw(38, 0, chars, attrs, sizeof chars);
  // Past the last row nothing is drawn, so the terminal never scrolls.
  env->ConsoleDraw(39, 9, chars, attrs, sizeof chars);
  env->ConsoleSetCursor(0, 5);
}

TEST(PlatformTerminalTest, DrawsAtPositionsInColourWithUnicodeGlyphs) {
  const std::string out = DrawOnTerminal("C.UTF-8", DrawWrappingText);
  const std::string expected =
      "\x1b[1;39H\x1b[0;91;40mab"
      "\x1b[2;1H\x1b[0;97;44m\xE2\x86\x90\xE2\x88\x99\xE2\x94\x80\x1b[0m"
      "\x1b[10;40H\x1b[0;91;40ma\x1b[0m"
      "\x1b[6;1H";
  EXPECT_EQ(out, expected);
}

TEST(PlatformTerminalTest, OtherLocalesGetTheBytesButNoControlCharacters) {
  const std::string out = DrawOnTerminal("C", DrawWrappingText);
  const std::string expected =
      "\x1b[1;39H\x1b[0;91;40mab"
      "\x1b[2;1H\x1b[0;97;44m.\xF9\xC4\x1b[0m"
      "\x1b[10;40H\x1b[0;91;40ma\x1b[0m"
      "\x1b[6;1H";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace qx
