# A build whose cloud account talks to the loopback double (tests/account/cloud_double.py):
#   cmake -C cmake/cloud-test.cmake -B build-cloud-test
#   python3 tests/account/cloud_double.py --iam-port 47311 --ambr-port 47312 --storage-port 47313 ...
# and run the program with SSL_CERT_FILE naming the double's test CA.
set(AV_CLOUD_IAM_URL "http://127.0.0.1:47311" CACHE STRING "")
set(AV_CLOUD_AMBR_URL "http://127.0.0.1:47312" CACHE STRING "")
set(AV_CLOUD_STORAGE_ORIGIN "https://localhost:47313" CACHE STRING "")
