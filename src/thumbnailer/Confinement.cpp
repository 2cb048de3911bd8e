#include "Confinement.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace thumbnailer {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// LeakSanitizer checks the heap as the process exits, from a task that shares its memory (clone
// with CLONE_VM, but no thread) and stops its threads with ptrace. The sanitizer builds allow
// those two, so that the tests still see a helper's leaks; a process of its own (fork, vfork,
// posix_spawn) and the rest stay refused there too.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Calls newer than the kernel headers or the libseccomp the filter is built with, which have no
// name for them; numbered alike on every architecture since Linux 5.1. Each changes a path without
// opening it for writing.
constexpr int fchmodat2 = 452;
constexpr int setxattrat = 463;
constexpr int removexattrat = 466;
constexpr int fileSetattr = 469;

class Rules
{
public:
    explicit Rules(scmp_filter_ctx filter) : m_filter(filter) {}

    // `call` fails with `code` when every comparison in `when` holds (always, without any).
    void refuse(int call, std::initializer_list<scmp_arg_cmp> when = {}, int code = EPERM)
    {
        const int result =
            seccomp_rule_add_array(m_filter, SCMP_ACT_ERRNO(code), call, unsigned(when.size()), when.begin());
        if (result < 0 && m_failed == 0) {
            m_failed = -result;
            m_call = call;
        }
    }
    // Once for each bit of `bits`: `call` fails when argument `argument` has that bit set.
    void refuseAnyBit(int call, unsigned argument, unsigned long bits)
    {
        for (unsigned long bit = 1; bit != 0 && bit <= bits; bit <<= 1)
            if (bits & bit)
                refuse(call, {{argument, SCMP_CMP_MASKED_EQ, bit, bit}});
    }

    int failed() const { return m_failed; }
    int call() const { return m_call; }

private:
    scmp_filter_ctx m_filter;
    int m_failed = 0;
    int m_call = 0;
};

void addRules(Rules &rules)
{
    // Processes: threads only. glibc starts threads with clone3, whose flags sit in memory that a
    // filter cannot read: refused as unknown, glibc falls back to clone, whose flags it can.
    rules.refuse(SCMP_SYS(clone3), {}, ENOSYS);
    rules.refuse(SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_VM, 0)});
    if (!sanitized)
        rules.refuse(SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
    rules.refuseAnyBit(SCMP_SYS(clone), 0,
                       CLONE_VFORK | CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                           CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET);
    for (const int call : {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(execve), SCMP_SYS(execveat),
                           SCMP_SYS(unshare), SCMP_SYS(setns)})
        rules.refuse(call);

    // Sockets: no connection to anything, the user's session bus and the network alike.
    for (const int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                           SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4)})
        rules.refuse(call);

    // Files: read only. openat2 and open_by_handle_at keep their flags in memory the filter
    // cannot read, and io_uring opens and writes without any of these calls.
    constexpr unsigned long writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    rules.refuseAnyBit(SCMP_SYS(open), 1, writing);
    rules.refuseAnyBit(SCMP_SYS(openat), 2, writing);
    const int refused[] = {SCMP_SYS(creat),
                           SCMP_SYS(openat2),
                           SCMP_SYS(open_by_handle_at),
                           SCMP_SYS(io_uring_setup),
                           SCMP_SYS(io_uring_enter),
                           SCMP_SYS(io_uring_register),
                           SCMP_SYS(mkdir),
                           SCMP_SYS(mkdirat),
                           SCMP_SYS(mknod),
                           SCMP_SYS(mknodat),
                           SCMP_SYS(rmdir),
                           SCMP_SYS(unlink),
                           SCMP_SYS(unlinkat),
                           SCMP_SYS(rename),
                           SCMP_SYS(renameat),
                           SCMP_SYS(renameat2),
                           SCMP_SYS(link),
                           SCMP_SYS(linkat),
                           SCMP_SYS(symlink),
                           SCMP_SYS(symlinkat),
                           SCMP_SYS(chmod),
                           SCMP_SYS(fchmod),
                           SCMP_SYS(fchmodat),
                           fchmodat2,
                           SCMP_SYS(chown),
                           SCMP_SYS(fchown),
                           SCMP_SYS(lchown),
                           SCMP_SYS(fchownat),
                           SCMP_SYS(truncate),
                           SCMP_SYS(utime),
                           SCMP_SYS(utimes),
                           SCMP_SYS(utimensat),
                           SCMP_SYS(futimesat),
                           SCMP_SYS(setxattr),
                           SCMP_SYS(lsetxattr),
                           SCMP_SYS(fsetxattr),
                           SCMP_SYS(removexattr),
                           SCMP_SYS(lremovexattr),
                           SCMP_SYS(fremovexattr),
                           setxattrat,
                           removexattrat,
                           fileSetattr,
                           SCMP_SYS(mount),
                           SCMP_SYS(umount2),
                           SCMP_SYS(pivot_root),
                           SCMP_SYS(chroot),
                           SCMP_SYS(fsopen),
                           SCMP_SYS(fsmount),
                           SCMP_SYS(move_mount),
                           SCMP_SYS(open_tree),
                           SCMP_SYS(mount_setattr)};
    for (const int call : refused)
        rules.refuse(call);
    // A terminal it may open for reading would still take typed input from it.
    for (const unsigned long request : {TIOCSTI, TIOCLINUX})
        rules.refuse(SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)});

    // Signals: to itself only (raise and abort signal the process by its own id); a pid of -1
    // reaches every process of the user.
    const scmp_datum_t self = scmp_datum_t(::getpid());
    for (const int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                           SCMP_SYS(rt_tgsigqueueinfo)})
        rules.refuse(call, {SCMP_A0(SCMP_CMP_NE, self)});
    rules.refuse(SCMP_SYS(pidfd_send_signal));

    // Other processes' memory and the kernel's debugging interfaces.
    if (!sanitized)
        rules.refuse(SCMP_SYS(ptrace));
    for (const int call : {SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_getfd),
                           SCMP_SYS(process_madvise), SCMP_SYS(perf_event_open), SCMP_SYS(bpf),
                           SCMP_SYS(userfaultfd), SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)})
        rules.refuse(call);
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
    // Everything not named below stays allowed: the decoders' needs are many and change with
    // their libraries, what harms the user is the short list.
    const std::unique_ptr<void, decltype(&seccomp_release)> filter(seccomp_init(SCMP_ACT_ALLOW),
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
    addRules(rules);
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
