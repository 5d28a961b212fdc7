# The Agent's translations (Qt Linguist): translations/quorvandel_LANG.ts are
# compiled with lrelease and built into the Agent as :/translations/*.qm,
# where qv::installTranslations() finds the one of the user's locale.
#
# `ninja update-translations` brings the .ts files up to date with the
# sources: scripts/translations.py finds every qv::localized() and
# qv::localizedFormat() text and lupdate merges them in (context "Quorvandel").
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(QV_LUPDATE lupdate HINTS /usr/lib/qt6/bin ${QT6_INSTALL_PREFIX}/bin NO_DEFAULT_PATH)
find_program(QV_LRELEASE lrelease HINTS /usr/lib/qt6/bin ${QT6_INSTALL_PREFIX}/bin NO_DEFAULT_PATH)
if(NOT QV_LRELEASE OR NOT QV_LUPDATE)
  message(FATAL_ERROR "lupdate and lrelease of Qt 6 are needed (Debian: qt6-l10n-tools)")
endif()

file(GLOB QV_TS_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/translations/quorvandel_*.ts)
set(QV_TRANSLATIONS_DIR "${PROJECT_BINARY_DIR}/translations")
set(QV_QM_FILES)
set(QV_QRC_ENTRIES)
foreach(ts IN LISTS QV_TS_FILES)
  get_filename_component(name "${ts}" NAME_WE)
  set(qm "${QV_TRANSLATIONS_DIR}/${name}.qm")
  add_custom_command(OUTPUT "${qm}"
    COMMAND ${QV_LRELEASE} -silent "${ts}" -qm "${qm}"
    DEPENDS "${ts}" COMMENT "Compiling the translation ${name}" VERBATIM)
  list(APPEND QV_QM_FILES "${qm}")
  string(APPEND QV_QRC_ENTRIES "  <file alias=\"${name}.qm\">${qm}</file>\n")
endforeach()

set(QV_TRANSLATIONS_QRC "${QV_TRANSLATIONS_DIR}/translations.qrc")
file(CONFIGURE OUTPUT "${QV_TRANSLATIONS_QRC}" CONTENT
  "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/translations\">\n${QV_QRC_ENTRIES}</qresource>\n</RCC>\n")
set(QV_TRANSLATIONS_CPP "${QV_TRANSLATIONS_DIR}/qrc_translations.cpp")
add_custom_command(OUTPUT "${QV_TRANSLATIONS_CPP}"
  COMMAND Qt6::rcc --name translations --output "${QV_TRANSLATIONS_CPP}" "${QV_TRANSLATIONS_QRC}"
  DEPENDS ${QV_QM_FILES} "${QV_TRANSLATIONS_QRC}" COMMENT "Building the translations in" VERBATIM)
set_source_files_properties("${QV_TRANSLATIONS_CPP}" PROPERTIES SKIP_AUTOGEN ON GENERATED ON)
# The rule lives in this folder, so a target here carries it for the library
# whose localization loads them.
add_custom_target(translations DEPENDS "${QV_TRANSLATIONS_CPP}")
add_dependencies(quorvandel-foundation translations)
target_sources(quorvandel-foundation PRIVATE "${QV_TRANSLATIONS_CPP}")

add_custom_target(update-translations
  COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/translations.py" extract
    "${PROJECT_SOURCE_DIR}/src" "${QV_TRANSLATIONS_DIR}/texts.cpp"
  COMMAND ${QV_LUPDATE} -silent -locations none "${QV_TRANSLATIONS_DIR}/texts.cpp" -ts ${QV_TS_FILES}
  COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/translations.py" check
    "${PROJECT_SOURCE_DIR}/src" ${QV_TS_FILES}
  COMMENT "Updating translations/*.ts from the sources" VERBATIM)
