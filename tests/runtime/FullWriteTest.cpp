#include "runtime/FullWrite.h"

#include "FileSizeLimit.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

QByteArray counting(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * 7 % 251);
    return bytes;
}

} // namespace

// A file that takes only part of a write (a full disk) keeps that part, in its place, and the
// reason is given; what fits is written whole, at the offset asked without moving the
// descriptor's own.
TEST(FullWrite, WritesWholeOrGivesTheReasonKeepingWhatWasWritten)
{
    constexpr off_t limit = 100000;
    struct Case
    {
        off_t at; // -1: at the descriptor's offset
        qsizetype length;
        int error;
    };
    for (const Case &c :
         {Case{-1, 60000, 0}, Case{-1, 150000, EFBIG}, Case{3000, 60000, 0}, Case{3000, 150000, EFBIG}}) {
        SCOPED_TRACE(testing::Message() << "at " << c.at << ", " << c.length << " bytes");
        QTemporaryDir folder;
        const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("file")));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray before(5000, 'x');
        ASSERT_EQ(::write(fd, before.constData(), size_t(before.size())), before.size());
        const QByteArray data = counting(c.length);
        int error = -1;
        {
            testing_support::FileSizeLimit full(limit);
            error = c.at < 0 ? runtime::writeAll(fd, data.constData(), size_t(data.size()))
                             : runtime::writeAllAt(fd, data.constData(), size_t(data.size()), c.at);
        }
        EXPECT_EQ(error, c.error);
        const off_t start = c.at < 0 ? off_t(before.size()) : c.at;
        const qsizetype written = std::min<qsizetype>(c.length, limit - start);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.at < 0 ? start + written : off_t(before.size()));
        ::close(fd);
        QFile file(QString::fromLocal8Bit(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_EQ(content, before.left(start) + data.left(written) + before.mid(start + written));
    }
}
