# Engine sources, one explicit list per layer folder. Add new files here by hand.
# Paths are relative to this directory.
set(VDR_ENGINE_CRYPTO_SOURCES
  crypto/crypto.cpp
  crypto/frame_cipher.cpp
  crypto/ghash.cpp
  crypto/ghash_clmul.cpp
  crypto/pbkdf2.cpp
)
set(VDR_ENGINE_FORMAT_SOURCES
  format/container_header.cpp
  format/manifest.cpp
  format/shared_helpers.cpp
  format/stream_params.cpp
)
set(VDR_ENGINE_STREAM_SOURCES
  stream/chunk_stream.cpp
  stream/frame_check.cpp
  stream/frame_peek.cpp
)
set(VDR_ENGINE_ARCHIVE_SOURCES
  archive/archive_sink.cpp
  archive/gzip_stream.cpp
  archive/safe_extract.cpp
  archive/staging_tree.cpp
  archive/tar_reader.cpp
  archive/tar_scan.cpp
  archive/tar_walk.cpp
  archive/tar_writer.cpp
  archive/temp_archive.cpp
)
set(VDR_ENGINE_PLATFORM_SOURCES
  platform/background_sync.cpp
  platform/cancellation.cpp
  platform/console.cpp
  platform/core_dumps.cpp
  platform/errors.cpp
  platform/exclusive_temp.cpp
  platform/file_io.cpp
  platform/large_buffer.cpp
  platform/parent_dir_cache.cpp
  platform/paths.cpp
)
set(VDR_ENGINE_OPERATIONS_SOURCES
  operations/api_ops.cpp
  operations/backup_core.cpp
  operations/collect.cpp
  operations/contents.cpp
  operations/create_common.cpp
  operations/create_legacy.cpp
  operations/create_progress.cpp
  operations/create_stream.cpp
  operations/exclusion.cpp
  operations/file_prefetch.cpp
  operations/guard.cpp
  operations/member_selection.cpp
  operations/operation_scope.cpp
  operations/path_pattern.cpp
  operations/restore_progress.cpp
  operations/restore_stream.cpp
  operations/salvage_restore.cpp
  operations/selftest.cpp
  operations/verify_detailed.cpp
  operations/verify_stream.cpp
)
set(VDR_ENGINE_LEGACY_SOURCES
  legacy/legacy_create.cpp
  legacy/legacy_diag_scan.cpp
  legacy/legacy_diagnostics.cpp
  legacy/legacy_verify.cpp
)

set(VDR_ENGINE_LAYERS PLATFORM CRYPTO FORMAT STREAM ARCHIVE LEGACY OPERATIONS)
set(VDR_ENGINE_SOURCES)
foreach(layer IN LISTS VDR_ENGINE_LAYERS)
  list(TRANSFORM VDR_ENGINE_${layer}_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  list(APPEND VDR_ENGINE_SOURCES ${VDR_ENGINE_${layer}_SOURCES})
endforeach()
