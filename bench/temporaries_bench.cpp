// The start-up's removal of what earlier runs' upload planning left, timed,
// for bench/temporaries.sh, which makes the leftovers and runs rm -rf on a
// copy of them beside it.
//
//   temporaries_bench TMPDIR   removes the stale temporaries in
//                              TMPDIR/quorvandel-$UID, as the Agent's start does
//
// Prints "ms TOTAL".

#include "foundation/SystemLog.h"
#include "upload/UploadTemporaries.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: temporaries_bench TMPDIR\n");
        return 2;
    }
    qv::setSystemLogSink([](const QString&) {});
    qputenv("TMPDIR", QFile::encodeName(args.first()));
    QElapsedTimer timer;
    timer.start();
    qv::upload::removeStaleTemporaries();
    std::printf("ms %lld\n", static_cast<long long>(timer.elapsed()));
    return 0;
}
