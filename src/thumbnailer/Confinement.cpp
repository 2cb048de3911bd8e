#include "Confinement.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;

// The filter for a process whose id is `self`; null, with the reason in `error`, where it could not
// be built.
Filter built(scmp_datum_t self, std::string *error)
{
    // Only what is named in addRules is allowed; anything else fails with EPERM and the process
    // goes on.
    Filter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)), seccomp_release);
    if (!filter) {
        failed(error, "system-call filter", ENOMEM);
        return filter;
    }
    // The filter knows the native architecture's calls only: another ABI's (32-bit x86 from an
    // x86-64 process, x32) are refused whole. Every thread is held to it, Qt's pool thread too.
    int result = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
    if (result == 0)
        result = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1);
    if (result < 0) {
        failed(error, "system-call filter", -result);
        return Filter(nullptr, seccomp_release);
    }
    Rules rules(filter.get());
    addRules(rules, self);
    if (rules.failed()) {
        char *name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, rules.call());
        const std::string what = std::string("system-call filter rule for ") + (name ? name : "a call");
        std::free(name);
        failed(error, what.c_str(), rules.failed());
        return Filter(nullptr, seccomp_release);
    }
    return filter;
}

// The program the kernel runs for `filter`, as libseccomp writes it; empty where it could not.
std::vector<sock_filter> program(scmp_filter_ctx filter)
{
    std::vector<sock_filter> instructions;
    const int fd = ::memfd_create("filter", MFD_CLOEXEC);
    if (fd < 0)
        return instructions;
    struct stat file = {};
    if (seccomp_export_bpf(filter, fd) == 0 && ::fstat(fd, &file) == 0 && file.st_size > 0 &&
        file.st_size % sizeof(sock_filter) == 0 &&
        file.st_size <= BPF_MAXINSNS * off_t(sizeof(sock_filter))) {
        instructions.resize(size_t(file.st_size) / sizeof(sock_filter));
        if (::pread(fd, instructions.data(), size_t(file.st_size), 0) != file.st_size)
            instructions.clear();
    }
    ::close(fd);
    return instructions;
}

// Process ids are at most 2^22: these are no process's, and prepareConfinement checks that no other
// constant of the filter is either.
constexpr scmp_datum_t placeholders[] = {0x5EC0FFEE, 0x5EC0FFED};

// The filter compiled by prepareConfinement, with `placeholders[0]` where the process's own id goes:
// each copy of the process writes its own there and loads it.
std::vector<sock_filter> prepared;
std::vector<size_t> preparedSelf;

} // namespace

bool prepareConfinement(std::string *error)
{
    prepared.clear();
    preparedSelf.clear();
    std::vector<sock_filter> compiled[2];
    for (int i = 0; i < 2; ++i) {
        const Filter filter = built(placeholders[i], error);
        if (!filter)
            return false;
        compiled[i] = program(filter.get());
        if (compiled[i].empty())
            return failed(error, "system-call filter's program", EIO);
    }
    // Built around two ids, the programs differ only where the id is compared: those are the
    // places a copy writes its own. Anything else would be a program this cannot patch.
    if (compiled[0].size() != compiled[1].size())
        return failed(error, "system-call filter's program", EINVAL);
    std::vector<size_t> self;
    for (size_t i = 0; i < compiled[0].size(); ++i) {
        const sock_filter &a = compiled[0][i], &b = compiled[1][i];
        if (a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k)
            continue;
        if (a.code != b.code || a.jt != b.jt || a.jf != b.jf || a.k != placeholders[0] ||
            b.k != placeholders[1])
            return failed(error, "system-call filter's program", EINVAL);
        self.push_back(i);
    }
    if (self.empty())
        return failed(error, "system-call filter's program", EINVAL);
    prepared = std::move(compiled[0]);
    preparedSelf = std::move(self);
    return true;
}

bool confine(std::string *error)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed(error, "no new privileges", errno);
    if (!prepared.empty()) {
        for (const size_t i : preparedSelf)
            prepared[i].k = std::uint32_t(::getpid());
        sock_fprog loaded{static_cast<unsigned short>(prepared.size()), prepared.data()};
        // Every thread, as seccomp_load with TSYNC: a positive result names a thread it could not.
        const long result =
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &loaded);
        if (result != 0)
            return failed(error, "system-call filter", result < 0 ? errno : ESRCH);
        return true;
    }
    const Filter filter = built(scmp_datum_t(::getpid()), error);
    if (!filter)
        return false;
    if (const int result = seccomp_load(filter.get()); result < 0)
        return failed(error, "system-call filter", -result);
    return true;
}

} // namespace thumbnailer
