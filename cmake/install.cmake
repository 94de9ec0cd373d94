# Where the deliverables and the simulator are installed. Under pip (scikit-build-core) the module, its
# type stub and the programs' package go into the environment's site-packages, the two compiled programs
# into its bin/ and the preload library into <environment>/lib/tarvel/. A plain `cmake --install` gives the
# same shape below the prefix.
include(GNUInstallDirs)

if(SKBUILD)
  set(tarvel_python_dir ${SKBUILD_PLATLIB_DIR})
  set(tarvel_bin_dir ${SKBUILD_SCRIPTS_DIR})
  set(tarvel_data_dir ${SKBUILD_DATA_DIR})
else()
  set(TARVEL_INSTALL_PYTHONDIR "lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/site-packages"
      CACHE PATH "Folder below the install prefix for the module tarvel and its type stub")
  set(tarvel_python_dir ${TARVEL_INSTALL_PYTHONDIR})
  set(tarvel_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(tarvel_data_dir .)
endif()

install(TARGETS tarvel LIBRARY DESTINATION ${tarvel_python_dir})
# A stub-only package (PEP 561) is how type checkers find the types of a single-file extension module.
install(FILES ${PROJECT_SOURCE_DIR}/tarvel-stubs/__init__.pyi DESTINATION ${tarvel_python_dir}/tarvel-stubs)
# The programs behind tarvel-log, tarvel-mqtt, tarvel-exporter and tarvel-plot, pure Python beside the
# module they use; pip makes the commands from pyproject.toml's [project.scripts], and
# `python -m tarvel_programs.log_csv` runs one where no pip did.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tarvel_programs DESTINATION ${tarvel_python_dir}
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(TARGETS tarvel_console tarvel-sim RUNTIME DESTINATION ${tarvel_bin_dir})
# Fixed as lib/, not the platform's library folder: the launcher looks in ../lib/tarvel/ from its own folder.
install(TARGETS tarvel_sim_preload LIBRARY DESTINATION ${tarvel_data_dir}/lib/tarvel)
