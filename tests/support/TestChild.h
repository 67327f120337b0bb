// A test program started again as a helper process of one of its tests (a second writer, a
// program to kill in the middle of its work): `PROGRAM --test-child NAME ARGS...` runs the
// function registered under NAME, with ARGS, instead of the tests.
#pragma once

#include <QString>
#include <QStringList>

using TestChildMain = int (*)(const QStringList& args);

struct STestChild {
    STestChild(const char* name, TestChildMain main);
};

// The arguments that start this program as the helper `name`.
QStringList TestChildArgs(const QString& name, const QStringList& args = {});
QString TestProgramPath();
// From main: when asked for a helper, runs it and returns true with its exit code.
bool RunTestChild(int argc, char** argv, int* pnExit);
