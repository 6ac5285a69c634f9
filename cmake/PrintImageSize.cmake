# -DIMAGE=FILE -DSHOWN=NAME: prints the image's size under NAME.
file(SIZE ${IMAGE} size)
message(STATUS "${SHOWN}: ${size} bytes")
