// Files read whole and files replaced whole, the same way everywhere: a name that holds anything
// but a regular file (a pipe or a terminal may never answer, opening a device may do something
// to it) is said for what it is and never opened as a file.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <sys/types.h>

#include <cerrno>

// The system's text for `err`, in the user's language.
QString ErrorText(int err = errno);

// What is under a name that is no regular file, in a person's words: "a folder".
QString FileKindWords(mode_t mode);
// The same in the system's words, for logs and the command line: "not a regular file but a FIFO".
QString NotRegularFile(mode_t mode);

struct SReadFile {
    enum EResult { Ok, CannotOpen, NotRegular, TooLarge, Unreadable, NotItsSize };
    EResult eResult = CannotOpen;
    QByteArray data;  // Ok: the whole file
    int nErrno = 0;   // CannotOpen, Unreadable
    mode_t mode = 0;  // NotRegular
    qint64 nSize = 0; // what the file system says the file holds
    qint64 nRead = 0; // NotItsSize: what was read, or more than nMaxBytes
};
// Reads the regular file `path` whole, at most `nMaxBytes`. What was read must be exactly the
// size the open file has, or the bytes are not the file's (a file of /proc or /sys says 0 and
// makes up its text on reading; a file cut or grown meanwhile is neither).
SReadFile ReadRegularFile(const QString& path, qint64 nMaxBytes);

// Replaces `path` by a temporary file of `data` (made with `permissions`, when given) that is
// flushed to disk before the rename, so that every failure (a full disk included) leaves the
// file there as it was.
bool ReplaceFile(const QString& path, const QByteArray& data, QString* why,
                 QFileDevice::Permissions permissions = {});
