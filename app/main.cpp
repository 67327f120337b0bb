// Entry point. The application's name stays unset, so Qt takes the executable's file name: the
// caption of the boxes opened with AfxMessageBox.
#include "app/TarvexApp.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (theApp.InitInstance())
        return QApplication::exec();
    return 0;
}
