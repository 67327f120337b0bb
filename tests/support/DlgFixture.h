// A main window on fake timers, boxes and file dialog, with no ports and no serial line: tests
// feed the switcher's bytes as the transport would and read the frames the window sends.
#pragma once

#include "app/TarvexDlg.h"
#include "protocol/DlgProtocolState.h"
#include "tests/support/FakeHosts.h"
#include "tests/support/Frames.h"

#include <QByteArray>
#include <QPoint>
#include <QString>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

class QSlider;

// Selects the port list's entry with this text, as the operator would; false if it is not listed.
bool SelectPort(CTarvexDlg& dlg, const QString& name);

// Writes `content` to the file `path`, made or replaced; returns the path.
QString WriteFile(const QString& path, const QByteArray& content);

// The centre of a slider's thumb, where the slider itself places it for its style, orientation,
// direction and appearance.
QPoint ThumbCenter(const QSlider* s);

class DlgFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A reply frame: start pair, bytes 2.. as given (zero padded), checksum.
    static Bytes Reply(std::initializer_list<int> from2, BYTE s0 = 0xA5, BYTE s1 = 0x5B) {
        return Frame(from2, s0, s1);
    }
    // A command frame as the window builds it: A5 5B, bytes 2..11 as given, checksum.
    static Bytes Command(std::initializer_list<int> from2) { return Frame(from2); }
    // Bytes as the transport delivers them (WM_SERIAL_BYTE, one message per byte).
    void Feed(const Bytes& bytes);
    void FeedReply(std::initializer_list<int> from2) { Feed(Reply(from2)); }

    void Click(int id); // a real mouse click on the control's widget
    void Connected();   // as if connected: g_bPortOpen 1 (no port, no thread)
    QSlider* SliderWidget(int id);
    // The operator presses the slider's thumb and lets go: the end of every mouse drag.
    void ReleaseOnThumb(int id);

    std::shared_ptr<CFakeTimerHost> timers = std::make_shared<CFakeTimerHost>();
    std::shared_ptr<CFakeMessageBoxHost> boxes = std::make_shared<CFakeMessageBoxHost>();
    std::shared_ptr<CFakeFileDialogHost> files = std::make_shared<CFakeFileDialogHost>();
    std::unique_ptr<CTarvexDlg> dlg;
    std::vector<Bytes> sent; // every frame handed to SendFrame, in order
};
