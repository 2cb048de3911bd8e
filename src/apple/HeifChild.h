#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace apple {

// One running helper process (tovarindo-heif) that makes thumbnails of HEIF pictures, and what
// a picture may take of it. The process gets no descriptor of the application but its three
// pipes, and ends with the thread that started it. Everything it answers is outside input.
//
// Used by one thread at a time; decode() blocks that thread.
class HeifChild
{
public:
    // What one picture may take of the process, counted from what it held and had used when the
    // picture arrived.
    struct Ceilings
    {
        qint64 memory = 0; // resident bytes
        std::chrono::milliseconds wall{0};
        std::chrono::milliseconds processor{0}; // user and system time of all its threads
    };

    // How a picture's turn ended.
    enum class Ending
    {
        answered,    // with a thumbnail, or with none (a picture the helper could not decode)
        memory,      // past its memory ceiling: killed
        wall,        // past its wall-time ceiling: killed
        processor,   // past its processor ceiling: killed by the application, or by itself (SIGXCPU)
        signal,      // ended by a signal (libheif's assertions abort)
        exited,      // ended without answering
        malformed,   // an answer too large, or no JPEG of at most the side asked for: killed
        stopped,     // the owner stopped it: killed
        unavailable, // it could not be started
    };

    struct Outcome
    {
        Ending ending = Ending::stopped;
        std::optional<QByteArray> jpeg; // only for answered
        int code = 0;                   // the signal or exit code, for signal and exited
        QByteArray output;              // the end of what it wrote to its standard error meanwhile
    };

    // Everything the process writes to its standard error, as it comes; the view lasts the call.
    using OutputSink = std::function<void(QByteArrayView)>;

    // Starts `helper`; none when it cannot be started (`reason` says why). Each picture may take
    // `ceilings`; the process itself gives up on one after the processor ceiling and a second.
    // A read of `stopFd` becoming possible ends the picture under way (Ending::stopped).
    static std::unique_ptr<HeifChild> start(const QString &helper, Ceilings ceilings, int stopFd,
                                            OutputSink sink, QString *reason);
    // Kills and reaps the process.
    ~HeifChild();
    HeifChild(const HeifChild &) = delete;
    HeifChild &operator=(const HeifChild &) = delete;

    // A JPEG thumbnail of `bytes` at most `maxSide` on its longer side. Any ending but answered
    // leaves the process dead: the child must then be dropped.
    Outcome decode(const QByteArray &bytes, int maxSide);

    // Pictures answered so far.
    int served() const { return m_served; }

private:
    HeifChild(pid_t pid, int input, int output, int errors, Ceilings ceilings, int stopFd, OutputSink sink);
    // Kills the process (once) and reaps it.
    void kill();
    // Reaps the process that closed its output; the ending its status gives.
    Outcome ended();
    void drainErrors(QByteArray &tail);

    pid_t m_pid = -1;
    int m_input = -1, m_output = -1, m_errors = -1; // its standard input, output and error
    Ceilings m_ceilings;
    int m_stopFd = -1;
    OutputSink m_sink;
    int m_served = 0;
    bool m_reaped = false;
    int m_status = 0;
};

} // namespace apple
