#include "Confinement.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace thumbnailer {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class Rules
{
public:
    explicit Rules(scmp_filter_ctx filter) : m_filter(filter) {}

    // `call` is allowed when every comparison in `when` holds (always, without any).
    void allow(int call, std::initializer_list<scmp_arg_cmp> when = {}) { add(SCMP_ACT_ALLOW, call, when); }
    // `call` fails with `code` rather than the default's EPERM.
    void answer(int call, int code) { add(SCMP_ACT_ERRNO(code), call, {}); }

    int failed() const { return m_failed; }
    int call() const { return m_call; }

private:
    void add(uint32_t action, int call, std::initializer_list<scmp_arg_cmp> when)
    {
        const int result =
            seccomp_rule_add_array(m_filter, action, call, unsigned(when.size()), when.begin());
        if (result < 0 && m_failed == 0) {
            m_failed = -result;
            m_call = call;
        }
    }

    scmp_filter_ctx m_filter;
    int m_failed = 0;
    int m_call = 0;
};

void addRules(Rules &rules, scmp_datum_t self)
{
    // Its own descriptors: the standard ones and what it opened before (DeclaredMemory's status
    // file). No call that makes a descriptor is allowed, nor fcntl or ioctl, which nothing here
    // uses once confined (F_SETOWN, F_SETSIG and O_ASYNC would aim signals at any process).
    for (const int call :
         {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev),
          SCMP_SYS(close), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(fstat)})
        rules.allow(call);

    // Memory: the heap, mappings (of its own descriptors at most) and their protection. The owner
    // samples every page of them; memfd_create and SysV shared memory, which it would not see once
    // their holder ends, stay refused.
    for (const int call : {SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap),
                           SCMP_SYS(mprotect), SCMP_SYS(madvise)})
        rules.allow(call);

    // Threads (libheif's and its decoders', Qt's pool): clone with a thread's flags only. glibc
    // starts threads with clone3, whose flags sit in memory that a filter cannot read: answered as
    // unknown, glibc falls back to clone. What a thread's start and its locks call.
    rules.answer(SCMP_SYS(clone3), ENOSYS);
    const scmp_datum_t thread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
    const scmp_datum_t checked = thread | CLONE_VFORK | CLONE_PARENT | CLONE_PIDFD | CLONE_NEWNS |
                                 CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                 CLONE_NEWPID | CLONE_NEWNET;
    rules.allow(SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, checked, thread)});
    for (const int call : {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
                           SCMP_SYS(sched_getaffinity), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit),
                           SCMP_SYS(exit_group)})
        rules.allow(call);
    // dav1d names its threads; no other prctl (the parent-death signal stays).
    rules.allow(SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)});

    // Time and sleep, where the vDSO does not answer.
    for (const int call :
         {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
          SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(restart_syscall)})
        rules.allow(call);

    // Signals: its own handlers and masks; sent to itself only (abort and raise signal the process
    // by its own id). tkill names a thread of any process.
    for (const int call :
         {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack)})
        rules.allow(call);
    rules.allow(SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, self)});
    rules.allow(SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)});

    // Its own limits and usage: the processor time allowed each picture, the memory its declared
    // size allows. Set before confinement, the hard limits bound what it can raise them to.
    for (const int call : {SCMP_SYS(getrlimit), SCMP_SYS(setrlimit), SCMP_SYS(getrusage)})
        rules.allow(call);
    rules.allow(SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0)});
    rules.allow(SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, self)});
    // glibc's qsort sizes its buffer by the machine's memory (libtiff sorts).
    rules.allow(SCMP_SYS(sysinfo));

    if constexpr (sanitized) {
        // LeakSanitizer checks the heap as the process exits: from a task that shares its memory
        // (clone with CLONE_VM, no thread) that dies with it, it lists the threads in /proc (open,
        // getdents), stops them with ptrace and waits for them; UBSan tells readable memory by
        // writing it into a pipe. Only these builds allow that, so that the tests still see a
        // helper's leaks and faults; still no process of its own, and files for reading only.
        const scmp_datum_t task = CLONE_VM | CLONE_VFORK | CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                  CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
        rules.allow(SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, task, CLONE_VM)});
        for (const int call :
             {SCMP_SYS(ptrace), SCMP_SYS(wait4), SCMP_SYS(getdents), SCMP_SYS(getppid), SCMP_SYS(pipe2)})
            rules.allow(call);
        const scmp_datum_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
        rules.allow(SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, writing, 0)});
        rules.allow(SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, writing, 0)});
        for (const scmp_datum_t option : {PR_GET_DUMPABLE, PR_SET_PTRACER})
            rules.allow(SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, option)});
        rules.allow(SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_PDEATHSIG), SCMP_A1(SCMP_CMP_EQ, SIGKILL)});
    }
}

bool failed(std::string *error, const char *what, int code)
{
    if (error)
        *error = std::string(what) + ": " + std::strerror(code);
    return false;
}

} // namespace

bool confine(std::string *error)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed(error, "no new privileges", errno);
    // Only what is named below is allowed; anything else fails with EPERM and the process goes on.
    const std::unique_ptr<void, decltype(&seccomp_release)> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)),
                                                                   seccomp_release);
    if (!filter)
        return failed(error, "system-call filter", ENOMEM);
    // The filter knows the native architecture's calls only: another ABI's (32-bit x86 from an
    // x86-64 process, x32) are refused whole. Every thread is held to it, Qt's pool thread too.
    int result = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
    if (result == 0)
        result = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1);
    if (result < 0)
        return failed(error, "system-call filter", -result);
    Rules rules(filter.get());
    addRules(rules, scmp_datum_t(::getpid()));
    if (rules.failed()) {
        char *name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, rules.call());
        const std::string what = std::string("system-call filter rule for ") + (name ? name : "a call");
        std::free(name);
        return failed(error, what.c_str(), rules.failed());
    }
    if ((result = seccomp_load(filter.get())) < 0)
        return failed(error, "system-call filter", -result);
    return true;
}

} // namespace thumbnailer
