/*
 * Constructing an STestChild enters a function in a table by name, and RunTestChild looks argv[2]
 * up there. The entry must therefore exist before main makes that call.
 */
#include "tests/support/TestChild.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstring>
#include <map>
#include <string>

namespace {
constexpr const char* kOption = "--test-child";

std::map<std::string, TestChildMain>& Registry() {
    // Built on first use, so static objects in other source files can register in whatever order
    // they are constructed.
    static std::map<std::string, TestChildMain> children;
    return children;
}
} // namespace

STestChild::STestChild(const char* name, TestChildMain main) {
    Registry()[name] = main;
}

QStringList TestChildArgs(const QString& name, const QStringList& args) {
    return QStringList{QString::fromLatin1(kOption), name} + args;
}

QString TestProgramPath() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

bool RunTestChild(int argc, char** argv, int* pnExit) {
    if (argc < 3 || std::strcmp(argv[1], kOption) != 0)
        return false;
    const auto it = Registry().find(argv[2]);
    // An unknown name still returns true, so the tests do not run in its place.
    if (it == Registry().end()) {
        *pnExit = 127;
        return true;
    }
    QStringList args;
    for (int i = 3; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    *pnExit = it->second(args);
    return true;
}
