#pragma once

#include <QtGlobal>

// What the application and its thumbnail helper (tovarindo-thumbnailer) say to each other over the
// helper's standard input and output. Both are length-prefixed, little-endian:
// - a request: the length of what follows (4 bytes), the longest side asked for (4 bytes), the side
//   the picture is shown at (4 bytes: a thumbnail the file holds serves when at least this large),
//   the flags (4 bytes), the bytes of the picture;
// - a declaration, before anything of a picture is decoded: `declaration` in place of a length,
//   then the bytes decoding it may take (8 bytes); the helper then waits for
// - a grant, on its standard input: the bytes it may take (8 bytes), 0 for none: the picture then
//   gets no thumbnail;
// - an answer: the length of the JPEG that follows (4 bytes), then the JPEG; a length of 0 says that
//   the picture gives no thumbnail.
// The helper answers each request before it reads the next and ends at the end of its input. What
// it writes to its standard error goes to a file that the application reads after each picture.
//
// Started with `warmArgument`, the process is a warm parent instead: its standard input is a
// SOCK_SEQPACKET socket; once it has loaded what helpers need it says `warmReady` (4 bytes), then
// each message of one byte carrying three descriptors (a helper's standard input, output and
// error) asks for a helper. The helper so made answers with its own process id (4 bytes), sent by
// itself, so that the application can check the sender's credentials; the warm parent answers 0
// when none could be made. A helper so made is the application's child, not the warm parent's,
// and serves as above.
namespace device::thumbnail_helper {

constexpr int lengthSize = 4;
constexpr int fieldSize = 4;
// The side asked for, the side shown at, the flags.
constexpr int requestHeaderSize = 3 * fieldSize;
// In place of an answer's length: a declaration follows.
constexpr quint32 declaration = 0xFFFFFFFFu;
constexpr int amountSize = 8;

// The flags of a request.
enum Flag : quint32
{
    // The bytes are only the start of a file: only the thumbnail its Exif block embeds may serve.
    embeddedOnly = 1,
};

// The most a helper keeps between pictures for as long as it lives, its request buffer and free
// heap together: an ordinary photo's working set, so that the next touches no fresh page.
constexpr qint64 keptBetweenPictures = 32ll << 20;

// The most the application grants one picture: its whole budget at most. The helper's hard data
// limit is what it holds when confined and this, with room for its request and kept heap.
constexpr qint64 largestGrant = 2048ll << 20;

// The processor time a helper may use over its whole life, counted from its start, given the
// seconds each picture may take: its hard limit (RLIMIT_CPU), which no picture's allowance can
// pass. Twenty pictures' worth: far more than thousands of honest pictures take (tens of
// milliseconds each), yet bounded. The application retires a helper before its time comes within
// one picture's allowance of this.
constexpr long lifetimeProcessorSeconds(long perPicture)
{
    return 20 * perPicture;
}

// The longest request the helper takes: pictures are read from phones whole up to 8 MB.
constexpr quint32 largestRequest = 64u << 20;
// The longest answer the application takes: a thumbnail of a few hundred pixels.
constexpr quint32 largestAnswer = 1u << 20;
// The longest side a request may ask for.
constexpr quint32 largestAskedSide = 4096;
// The most the helper writes to its standard error, per picture: past it, writes fail.
constexpr qint64 largestOutput = 1 << 20;

// Exit codes of the helper besides 0, the end of its input.
constexpr int unreadableRequest = 2;
constexpr int parentGone = 3;
// An allocation failed while a picture was held to the memory its declared size allows: the
// picture is larger than it says.
constexpr int overDeclaredMemory = 4;
// The helper could not take from itself what a subverted decoder could use (starting processes,
// sockets, writing files): it decodes nothing.
constexpr int unconfined = 5;

// The helper's arguments: the process that must own it, and how many seconds of processor time
// each picture may take.
constexpr char parentArgument[] = "--parent";
constexpr char processorArgument[] = "--cpu-seconds";
constexpr char warmArgument[] = "--warm";
constexpr quint32 warmReady = 0xFFFFFFFFu;
// The names the processes go by (at most 15 bytes): a warm parent's, a helper's.
constexpr char warmName[] = "tovarindo-warm";
constexpr char helperName[] = "tovarindo-thumb";

} // namespace device::thumbnail_helper
