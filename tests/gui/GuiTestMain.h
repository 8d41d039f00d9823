// What the graphical recorder's QTest programs share: a main that runs each
// test class (or the one named first on the command line), and how a missing
// server is judged.
#pragma once

#include <QApplication>
#include <QTest>
#include <memory>
#include <vector>

#include "Needs.h"

// Under CI a missing server is a failure, elsewhere a reason to skip.
#define REQUIRE_SERVER(ok, what)                                                  \
  do {                                                                            \
    if (!(ok)) {                                                                  \
      if (testsupport::InCi()) QFAIL(qPrintable(QString("no %1").arg(what)));     \
      QSKIP(qPrintable(QString("no %1").arg(what)));                              \
    }                                                                             \
  } while (0)

// PROGRAM [CLASS [QTest options]]
inline int RunGuiTests(int argc, char** argv, std::initializer_list<QObject*> objects) {
  // The window tests need no display of their own.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<std::unique_ptr<QObject>> tests(objects.begin(), objects.end());
  const QString only = argc > 1 ? QString(argv[1]) : QString();
  QStringList args{QString(argv[0])};
  for (int i = 2; i < argc; ++i) args << argv[i];
  int failures = 0, run = 0;
  for (auto& test : tests) {
    if (!only.isEmpty() && only != test->metaObject()->className()) continue;
    ++run;
    failures += QTest::qExec(test.get(), args);
  }
  return run > 0 && failures == 0 ? 0 : 1;
}
