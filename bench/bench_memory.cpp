// Peak memory of the panel after connecting and one 100000-byte upgrade, against a bare Qt dialog
// with the same controls built here with plain widgets. The baseline runs in a child process of
// this program (--baseline), so that neither measurement sees the other's pages.
#include "bench/BenchSupport.h"

#include "platform/DialogTemplate.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include <cstdio>
#include <cstring>

using namespace bench;

namespace {

// The main window's template with plain Qt widgets, nothing of the platform layer.
long BaselinePeakKiB() {
    // Each widget below is created with the dialog as parent, so the dialog on the stack deletes
    // them all on return.
    const SDialogTemplate& tpl = MainDialogTemplate();
    QDialog dlg;
    dlg.setWindowTitle(QString::fromUtf8(tpl.caption));
    const QFontMetrics fm(dlg.font());
    // The template's coordinates are dialog units: a quarter of the average character width
    // across, an eighth of the font height down. With a font 8 pixels wide and 16 high both
    // factors are 2, so a control of 50 by 14 units becomes 100 by 28 pixels.
    const double sx = fm.averageCharWidth() / 4.0, sy = fm.height() / 8.0;
    dlg.setFixedSize(static_cast<int>(tpl.cx * sx), static_cast<int>(tpl.cy * sy));
    for (const SControlDef& c : tpl.controls) {
        const QString text = c.text ? QString::fromUtf8(c.text) : QString();
        // Stays null for a kind without a case below; the geometry step then skips that control.
        QWidget* w = nullptr;
        switch (c.kind) {
        case EControlKind::PushButton:
        case EControlKind::DefPushButton:
            w = new QPushButton(text, &dlg);
            break;
        // Both kinds become a plain checkable button showing just the text; no icon is loaded for
        // the baseline.
        case EControlKind::PushLikeCheck:
        case EControlKind::IconCheck: {
            auto* b = new QPushButton(text, &dlg);
            b->setCheckable(true);
            w = b;
            break;
        }
        case EControlKind::AutoCheck:
            w = new QCheckBox(text, &dlg);
            break;
        case EControlKind::AutoRadio:
            w = new QRadioButton(text, &dlg);
            break;
        case EControlKind::GroupBox:
            w = new QGroupBox(text, &dlg);
            break;
        case EControlKind::StaticText:
        case EControlKind::StaticIcon:
            w = new QLabel(text, &dlg);
            break;
        case EControlKind::EditReadOnly: {
            auto* e = new QLineEdit(&dlg);
            e->setReadOnly(true);
            w = e;
            break;
        }
        case EControlKind::EditMultiline:
            w = new QPlainTextEdit(&dlg);
            break;
        case EControlKind::DropDownList: {
            auto* b = new QComboBox(&dlg);
            for (const char* e : c.entries)
                b->addItem(QString::fromUtf8(e));
            w = b;
            break;
        }
        case EControlKind::Trackbar:
            w = new QSlider(Qt::Horizontal, &dlg);
            break;
        case EControlKind::Progress:
            w = new QProgressBar(&dlg);
            break;
        }
        if (w)
            w->setGeometry(static_cast<int>(c.x * sx), static_cast<int>(c.y * sy),
                           static_cast<int>(c.cx * sx), static_cast<int>(c.cy * sy));
    }
    dlg.show();
    // The condition never holds, so the event loop runs for the full 300 ms and the dialog can lay
    // out and paint before the peak is read. The panel's measurement settles for the same time.
    RunUntil([] { return false; }, std::chrono::milliseconds(300));
    return PeakRssKiB();
}

void BM_PeakMemory(benchmark::State& state) {
    long panelKiB = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        Bytes image;
        const QString path = WriteImage(dir, 100000, &image);
        // Declared before the panel so that it is destroyed after it: the pseudo-terminal's master
        // side outlives the window connected to it.
        CInstantSwitcher sw;
        CBenchPanel panel;
        panel.Publish(CBenchPanel::kCom, sw.SlavePath());
        if (!panel.Create() || !panel.Connect())
            return Fail(state, "could not connect to the switcher");
        if (!panel.LoadFile(path) || !panel.Upgrade(std::chrono::seconds(60)))
            return Fail(state, "the upgrade did not succeed: " + panel.Situation());
        RunUntil([] { return false; }, std::chrono::milliseconds(300));
        // The benchmark library and the switcher's thread live in this process too, so their
        // memory counts towards the panel's figure.
        panelKiB = PeakRssKiB();
    }
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--baseline"});
    // A child that fails to start or runs past 60 seconds also ends here, because the wait then
    // returns false.
    if (!child.waitForFinished(60000) || child.exitCode() != 0)
        return Fail(state, "the baseline process failed");
    // toLong gives 0 for empty or non-numeric output, so the check below rejects it and also keeps
    // the division from a zero divisor.
    const long baseKiB = QString::fromLatin1(child.readAllStandardOutput()).trimmed().toLong();
    if (baseKiB <= 0)
        return Fail(state, "no baseline figure");
    // For example, 60000 KiB over 50000 KiB gives 1.2, which still meets the limit.
    const double ratio = static_cast<double>(panelKiB) / static_cast<double>(baseKiB);
    state.counters["panel_kib"] = static_cast<double>(panelKiB);
    state.counters["baseline_kib"] = static_cast<double>(baseKiB);
    state.counters["ratio"] = ratio;
    Figure("mem_panel", "Peak memory, panel after connect + upgrade", panelKiB / 1024.0, "MiB",
           "(measured)", true);
    Figure("mem_baseline", "Peak memory, bare Qt dialog, same controls", baseKiB / 1024.0, "MiB",
           "(baseline)", true);
    Figure("mem_ratio", "Peak memory, panel over bare dialog", ratio, "x", "<= 1.2", ratio <= 1.2);
}

// One iteration is enough: a process's peak never falls, so later rounds could not give
// independent readings.
void Register() {
    benchmark::RegisterBenchmark("BM_PeakMemory", BM_PeakMemory)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Handled before bench::Main, so the child builds its own QApplication and exits without
        // running a benchmark.
        if (std::strcmp(argv[i], "--baseline") == 0) {
            // Has to precede the QApplication, which chooses its platform plugin when constructed.
            // A platform already set in the environment is kept.
            if (std::getenv("QT_QPA_PLATFORM") == nullptr)
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
            QApplication app(argc, argv);
            // The parent parses the child's whole standard output as one number, so nothing else
            // may be printed there.
            std::printf("%ld\n", BaselinePeakKiB());
            return 0;
        }
    }
    return bench::Main(argc, argv, Register);
}
