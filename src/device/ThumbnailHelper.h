#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace device {

class WarmParent;

// The longest side the window draws a phone's picture at (its tiles).
constexpr int shownSide = 160;

// A picture read from a phone, and the thumbnail wanted of it.
struct ThumbnailRequest
{
    // A constructor rather than an aggregate, so that lists of the first fields leave the name
    // out without a warning.
    ThumbnailRequest() = default;
    ThumbnailRequest(QByteArray bytes, int maxSide = 360, int shownSide = device::shownSide,
                     bool embeddedOnly = false, QString name = {})
        : bytes(std::move(bytes)), maxSide(maxSide), shownSide(shownSide), embeddedOnly(embeddedOnly),
          name(std::move(name))
    {}

    QByteArray bytes;
    int maxSide = 360;                 // the thumbnail's longer side at most
    int shownSide = device::shownSide; // a thumbnail the file holds serves when at least this large
    bool embeddedOnly = false; // the bytes are a file's start: only the thumbnail its Exif block holds
    QString name;              // the item's name on the phone, for the log: outside input
};

// What the owner lends one picture's turn.
struct ThumbnailTurn
{
    // Asked once the picture declares the bytes that decoding it may take, before the helper
    // decodes anything: the bytes granted (0: none, the picture then gets no thumbnail), or
    // none when the picture is to end unmade (abandoned, or the owner ending). Without it,
    // every declaration is granted.
    std::function<std::optional<qint64>(qint64 declared)> grant;
    // Readable when whoever waits for the picture may have gone: `abandoned` then tells.
    // Read (emptied) here.
    int nudgeFd = -1;
    std::function<bool()> abandoned;
};

// One running helper process (tovarindo-thumbnailer) that makes thumbnails of pictures from a
// phone, and what a picture may take of it. The process gets no descriptor of the application
// but its pipes and its error file, runs in a process group of its own (a terminal's Ctrl+C is
// the application's to handle), and ends with the thread that started it. Everything it answers
// is outside input.
//
// Used by one thread at a time; decode() blocks that thread.
class ThumbnailHelper
{
public:
    // What one picture may take of the process, counted from what it held and had used when the
    // picture arrived.
    struct Ceilings
    {
        qint64 memory = 0; // resident bytes: the backstop to the helper's own limit, and the only
                           // bound under the sanitizers
        std::chrono::milliseconds processor{0}; // user and system time of all its threads
        std::chrono::milliseconds idle{0};      // wall time in which it neither works nor answers
        std::chrono::milliseconds wall{0};      // wall time in all, however busy the machine
    };

    // How a picture's turn ended.
    enum class Ending
    {
        answered,     // with a thumbnail, or with none (a picture the helper could not decode)
        overDeclared, // it needed more memory than its picture's declared size allows: it ended
        memory,       // past its memory ceiling: killed
        processor,    // past its processor ceiling: killed by the application, or by itself (SIGXCPU)
        idle,         // neither worked nor answered for its idle ceiling: killed
        wall,         // past its wall-time ceiling: killed
        signal,       // ended by a signal (a decoder's assertion aborts)
        killed,       // ended by SIGKILL, SIGTERM, SIGHUP or SIGINT that the owner did not send (the system,
                      // the user): says nothing of the picture
        exited,       // ended without answering
        malformed,    // an answer too large, no JPEG of at most the side asked for, or given before
                      // the whole request was read: killed
        stopped,      // the owner ended: killed, or never sent
        dropped,      // nobody waited for it any more: never sent
        unavailable,  // no helper could be started
        crowded,      // it waited for its memory longer than its wall-time ceiling, while other
                      // pictures held the budget: given none, says nothing of the picture
    };

    struct Outcome
    {
        Ending ending = Ending::stopped;
        std::optional<QByteArray> jpeg; // only for answered
        int code = 0;                   // the signal or exit code, for signal, killed and exited
        qint64 ceiling = 0;             // for memory: the ceiling it passed, in bytes
        QByteArray output;              // the end of what it wrote to its standard error meanwhile
        bool unread = false;            // it ended before it read any of the request
    };

    // What the process writes to its standard error, after each picture; the view lasts the call.
    using OutputSink = std::function<void(QByteArrayView)>;

    // Starts `helper`, made by `warm` when given (else, or when the warm parent fails, started as a
    // program); none when it cannot be started (`reason` says why). Each picture may take `ceilings`; the
    // process itself gives up on one after the processor ceiling and a second. A read of `stopFd` becoming
    // possible ends the picture under way (Ending::stopped).
    static std::unique_ptr<ThumbnailHelper> start(const QString &helper, Ceilings ceilings, int stopFd,
                                                  OutputSink sink, QString *reason,
                                                  WarmParent *warm = nullptr);
    // The seconds of processor time a helper allows itself for a picture: a second past the
    // application's ceiling, which ends it first.
    static int processorSeconds(const Ceilings &ceilings);
    // Kills the process and its group, and reaps it.
    ~ThumbnailHelper();
    ThumbnailHelper(const ThumbnailHelper &) = delete;
    ThumbnailHelper &operator=(const ThumbnailHelper &) = delete;

    // A JPEG thumbnail of `request.bytes` at most `request.maxSide` on its longer side. Any ending
    // but answered leaves the process dead: the helper must then be dropped. When it returns, the
    // process holds none of the request's pages: the bytes may be freed. A pipe the process no
    // longer reads raises no SIGPIPE in the calling thread.
    Outcome decode(const ThumbnailRequest &request, const ThumbnailTurn &turn = {});
    // Pictures it answered.
    int answered() const { return m_answered; }
    // Whether, between pictures, it holds no more than its working set: what it held before its
    // first picture, a request's buffer and the heap it keeps, and the sampling's slack (under the
    // sanitizers, the memory ceiling). False when that cannot be read (it has gone).
    bool holdsItsWorkingSet() const;
    // Whether its processor time has come within two pictures' allowance of what it may use in
    // its whole life (its hard limit): it is then retired before a picture meets that limit.
    bool worn() const;

private:
    ThumbnailHelper(pid_t pid, int input, int output, int errors, Ceilings ceilings, int stopFd,
                    OutputSink sink);
    // Kills the process (once) and reaps it.
    void kill();
    // Once the process is reaped: its id may be another's from now on.
    void reaped();
    // Reaps the process that closed its output; the ending its status gives.
    Outcome ended();
    // Hands what the process wrote to its error file meanwhile to the sink, keeps its end in
    // `tail`, and empties the file.
    void takeErrors(QByteArray &tail);

    // One picture's turn, in parts: each returns how the picture ended, once it has.
    struct Exchange;
    Outcome finish(Exchange &exchange, Outcome outcome);
    Outcome finish(Exchange &exchange, Ending ending, int code = 0);
    void writeSome(Exchange &exchange);
    std::optional<Outcome> readSome(Exchange &exchange);
    std::optional<Outcome> granted(Exchange &exchange);
    std::optional<Outcome> watch(Exchange &exchange);

    pid_t m_pid = -1;
    int m_input = -1, m_output = -1, m_errors = -1; // its standard input, output and error file
    Ceilings m_ceilings;
    int m_stopFd = -1;
    OutputSink m_sink;
    bool m_reaped = false;
    int m_status = 0;
    int m_answered = 0;
    qint64 m_firstResident = -1;                  // bytes, before its first picture
    std::chrono::milliseconds m_processorSeen{0}; // its processor time, as last read
};

} // namespace device
