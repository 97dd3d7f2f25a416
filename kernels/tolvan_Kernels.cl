// kernels being written
