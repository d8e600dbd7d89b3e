# Settings shared by every target that compiles JUCE's modules: the plug-in, the test host
# and the bench floor plug-in all build with the same flags.
function (quorvane_juce_defaults target)
    target_compile_definitions (${target}
        PUBLIC
            JUCE_WEB_BROWSER=0
            JUCE_USE_CURL=0
            JUCE_DISPLAY_SPLASH_SCREEN=0
            JUCE_REPORT_APP_USAGE=0
            JUCE_STRICT_REFCOUNTEDPOINTER=1
            # The window tests pump the message loop by hand.
            JUCE_MODAL_LOOPS_PERMITTED=1)

    target_link_libraries (${target}
        PRIVATE
            juce::juce_recommended_config_flags
            juce::juce_recommended_warning_flags)

    # JUCE's own sources are not ours to fix: keep their warnings out of the build log, so
    # that the warnings that remain are about our code.
    file (GLOB juce_module_sources "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp" "${JUCE_MODULES_DIR}/juce_audio_plugin_client/*/*.cpp")
    set_source_files_properties (${juce_module_sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
