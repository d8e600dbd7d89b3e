# Settings shared by every target that compiles JUCE's modules: the plug-in, the test host,
# the bench floor plug-in and the fuzz targets all build JUCE with the same configuration.

# The configuration alone, for builds that bring their own compiler flags (the fuzz project).
function (quorvane_juce_definitions target)
    target_compile_definitions (${target}
        PUBLIC
            JUCE_WEB_BROWSER=0
            JUCE_USE_CURL=0
            JUCE_DISPLAY_SPLASH_SCREEN=0
            JUCE_REPORT_APP_USAGE=0
            JUCE_STRICT_REFCOUNTEDPOINTER=1
            # The window tests pump the message loop by hand.
            JUCE_MODAL_LOOPS_PERMITTED=1)
endfunction()

# JUCE's own sources are not ours to fix: keep their warnings out of the build log, so that the
# warnings that remain are about our code.
function (quorvane_juce_quiet_modules target)
    file (GLOB juce_module_sources "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp" "${JUCE_MODULES_DIR}/juce_audio_plugin_client/*/*.cpp")
    set_source_files_properties (${juce_module_sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()

function (quorvane_juce_defaults target)
    quorvane_juce_definitions (${target})
    quorvane_juce_quiet_modules (${target})

    target_link_libraries (${target}
        PRIVATE
            juce::juce_recommended_config_flags
            juce::juce_recommended_warning_flags)
endfunction()
