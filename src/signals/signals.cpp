#include "signals/signals.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string_view>

#include "base/check.h"
#include "signals/report.h"

namespace signals {
namespace {

struct Named {
  int sig;
  const char* name;
};

// Signals that end the process with a report, whoever sent them.
// clang-format off
constexpr Named kQuitSignals[] = {
    {SIGQUIT, "SIGQUIT: quit"},
    {SIGABRT, "SIGABRT: abort"},
    {SIGILL, "SIGILL: illegal instruction"},
    {SIGTRAP, "SIGTRAP: trace trap"},
    {SIGSTKFLT, "SIGSTKFLT: stack fault"},
    {SIGSYS, "SIGSYS: bad system call"},
};
// clang-format on

// Signals that mean a fault of the running code when the kernel raises them, and nothing when
// another process sends them.
constexpr Named kFaultSignals[] = {
    {SIGSEGV, "SIGSEGV: segmentation violation"},
    {SIGBUS, "SIGBUS: bus error"},
    {SIGFPE, "SIGFPE: floating-point exception"},
};

// Discarded on arrival, so they interrupt no system call either.
constexpr int kIgnored[] = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPWR, SIGVTALRM, SIGXCPU, SIGXFSZ};

// Their default action is already to do nothing; an ignored SIGCHLD, inherited or set, would
// make the kernel reap the child before the exec layer can wait for it.
constexpr int kDefaultNothing[] = {SIGURG, SIGWINCH, SIGCHLD};

const char* nameOf(int sig) {
  for (const auto& s : kQuitSignals)
    if (s.sig == sig) return s.name;
  for (const auto& s : kFaultSignals)
    if (s.sig == sig) return s.name;
  return "signal";
}

// A signal that any process may send carries a non-positive code (SI_USER, SI_QUEUE, SI_TKILL
// ...); the kernel's own, for a fault, a positive one.
bool sentByProcess(const siginfo_t* info) { return info->si_code <= 0; }

// Handlers and what they call that never returns are left uninstrumented by the address
// sanitizer: before a call that does not return it would read the thread's stack bounds, which
// allocates, and the signal may have come in the middle of an allocation.
[[noreturn, gnu::no_sanitize_address]] void reportSignal(int sig, const siginfo_t* info, const void* context) {
  if (!report::begin()) report::waitForEnd();
  report::text(nameOf(sig));
  report::text("\n");
  if (sentByProcess(info)) {
    report::text("sent by pid ");
    report::dec(static_cast<uint64_t>(info->si_pid));
  } else {
    report::text("code ");
    report::dec(static_cast<uint64_t>(info->si_code));
    report::text(" addr ");
    report::hex(reinterpret_cast<uintptr_t>(info->si_addr));
    const auto* uc = static_cast<const ucontext_t*>(context);
    report::text(" pc ");
    report::hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]));
  }
  report::text("\n");
  report::stacks();
  report::finish();
}

[[gnu::no_sanitize_address]] void onQuitSignal(int sig, siginfo_t* info, void* context) {
  reportSignal(sig, info, context);
}

[[gnu::no_sanitize_address]] void onFaultSignal(int sig, siginfo_t* info, void* context) {
  if (sentByProcess(info)) return;
  reportSignal(sig, info, context);
}

void setHandler(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void setAction(int sig, void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

bool ignoredNow(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
}

[[noreturn]] void onTerminate() {
  // Put together without the heap: the exception is most often std::bad_alloc.
  char what[512];
  std::size_t n = 0;
  auto add = [&](std::string_view s) { n += s.copy(what + n, sizeof what - n); };
  add("terminate called");
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      add(" after an uncaught exception: ");
      add(e.what());
    } catch (...) {
      add(" after an uncaught exception");
    }
  }
  fatal({what, n});
}

}  // namespace

void install() {
  report::preload();
  static AltStack mainStack;

  // A mask inherited from the parent would hold back even SIGTERM; start from none.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  setAction(SIGTERM, SIG_DFL);
  // An interrupt or a hang-up ignored by whoever started the process (nohup) stays ignored.
  for (int sig : {SIGINT, SIGHUP})
    if (!ignoredNow(sig)) setAction(sig, SIG_DFL);

  for (const auto& s : kQuitSignals) setHandler(s.sig, onQuitSignal);
  for (const auto& s : kFaultSignals) setHandler(s.sig, onFaultSignal);
  for (int sig : kIgnored) setAction(sig, SIG_IGN);
  for (int sig : kDefaultNothing) setAction(sig, SIG_DFL);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    if (sig == report::stackSignal()) {
      setHandler(sig, report::onStackSignal);
    } else {
      setAction(sig, SIG_IGN);
    }
  }

  std::set_terminate(onTerminate);
  base::setFatalHook(&fatal);
}

[[gnu::no_sanitize_address]] void fatal(std::string_view what) {
  if (!report::begin()) report::waitForEnd();
  report::text("fatal error: ");
  report::text(what);
  report::text("\n");
  report::stacks();
  report::finish();
}

AltStack::AltStack() {
  // Room for the unwinder and the report writer, above the minimum the kernel asks for.
  size_ = static_cast<size_t>(SIGSTKSZ) + 64 * 1024;
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return;  // the thread goes without: a fault is still reported, an overflow not
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = size_;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(p, size_);
    return;
  }
  base_ = p;
}

AltStack::~AltStack() {
  if (base_ == nullptr) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(base_, size_);
}

}  // namespace signals
