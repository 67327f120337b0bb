// One QApplication for every test program; the offscreen platform unless told otherwise.
#include "tests/support/TestChild.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The user's runtime folder is never touched, by the tests or by what they start (tests that
    // share one with a child set their own, CVirtualPorts).
    QTemporaryDir runtime;
    if (runtime.isValid())
        setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()).constData(), 1);
    QApplication app(argc, argv);
    // Settings go to a test folder, never the user's own.
    QStandardPaths::setTestModeEnabled(true);
    if (int nExit = 0; RunTestChild(argc, argv, &nExit))
        return nExit;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
