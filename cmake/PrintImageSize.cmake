file(SIZE ${IMAGE} size)
message(STATUS "ErrorLogDxe.efi: ${size} bytes")
