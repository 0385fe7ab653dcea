# Compiled objects are cached outside the tree when ccache is there (CI builds each tree
# once). The keys do not depend on where the tree is cloned, so a fresh clone reuses
# objects, and precompiled headers are cacheable (both their creation and their users:
# without the sloppiness, ccache compiles every file that includes one again).
find_program(VARO_CCACHE ccache)
if(VARO_CCACHE)
  set(VARO_CCACHE_LAUNCHER env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${VARO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${VARO_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VARO_CCACHE_LAUNCHER})
endif()
