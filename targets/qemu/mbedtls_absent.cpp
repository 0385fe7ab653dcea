// Mbed TLS is not built for the Cortex-M4 yet: the few entry points the firmware uses fail
// (feature unavailable), so software key operations report an error on this board.
#include <string.h>

#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

extern "C" {

// Every other entry point of the Matter stack's crypto (linked to this one by the build): the
// arguments are left alone and "feature unavailable" is the answer; for the entry points that
// return nothing, the value is ignored.
int varo_mbedtls_entry_absent(void) { return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE; }
// Function-local statics with destructors register them against this handle.
void* __dso_handle = &__dso_handle;

int mbedtls_ecp_mul(mbedtls_ecp_group*, mbedtls_ecp_point*, const mbedtls_mpi*,
                    const mbedtls_ecp_point*, int (*)(void*, unsigned char*, size_t), void*) {
    return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
}
int mbedtls_ecp_read_key(mbedtls_ecp_group_id, mbedtls_ecp_keypair*, const unsigned char*, size_t) {
    return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
}

void mbedtls_ecdsa_init(mbedtls_ecdsa_context* ctx) {
    if (ctx != nullptr) memset(ctx, 0, sizeof *ctx);
}
void mbedtls_ecdsa_free(mbedtls_ecdsa_context*) {}
int mbedtls_ecp_group_load(mbedtls_ecp_group*, mbedtls_ecp_group_id) {
    return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
}
int mbedtls_ecp_point_read_binary(const mbedtls_ecp_group*, mbedtls_ecp_point*, const unsigned char*, size_t) {
    return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
}
int mbedtls_ecdsa_read_signature(mbedtls_ecdsa_context*, const unsigned char*, size_t, const unsigned char*,
                                 size_t) {
    return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
}
int mbedtls_sha256_ret(const unsigned char*, size_t, unsigned char*, int) {
    return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
}
int mbedtls_x509_string_to_names(mbedtls_asn1_named_data** head, const char*) {
    if (head != nullptr) *head = nullptr;
    return MBEDTLS_ERR_X509_FEATURE_UNAVAILABLE;
}
void mbedtls_asn1_free_named_data_list(mbedtls_asn1_named_data** head) {
    if (head != nullptr) *head = nullptr;
}

const mbedtls_pk_info_t* mbedtls_pk_info_from_type(mbedtls_pk_type_t) { return nullptr; }
void mbedtls_pk_init(mbedtls_pk_context* ctx) {
    if (ctx != nullptr) memset(ctx, 0, sizeof *ctx);
}
void mbedtls_pk_free(mbedtls_pk_context*) {}
int mbedtls_pk_setup(mbedtls_pk_context*, const mbedtls_pk_info_t*) {
    return MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE;
}
mbedtls_pk_type_t mbedtls_pk_get_type(const mbedtls_pk_context*) { return MBEDTLS_PK_NONE; }

void mbedtls_x509write_csr_init(mbedtls_x509write_csr* ctx) {
    if (ctx != nullptr) memset(ctx, 0, sizeof *ctx);
}
int mbedtls_x509write_csr_set_subject_name(mbedtls_x509write_csr*, const char*) {
    return MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE;
}
void mbedtls_x509write_csr_set_key(mbedtls_x509write_csr*, mbedtls_pk_context*) {}
void mbedtls_x509write_csr_set_md_alg(mbedtls_x509write_csr*, mbedtls_md_type_t) {}
void mbedtls_x509write_csr_free(mbedtls_x509write_csr*) {}
int mbedtls_x509write_csr_der(mbedtls_x509write_csr*, unsigned char*, size_t,
                              int (*)(void*, unsigned char*, size_t), void*) {
    return MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE;
}

psa_status_t psa_crypto_init(void) { return PSA_ERROR_NOT_SUPPORTED; }
void psa_reset_key_attributes(psa_key_attributes_t* attributes) {
    if (attributes != nullptr) *attributes = psa_key_attributes_init();
}
psa_status_t psa_destroy_key(mbedtls_svc_key_id_t) { return PSA_ERROR_NOT_SUPPORTED; }
psa_status_t psa_import_key(const psa_key_attributes_t*, const uint8_t*, size_t,
                            mbedtls_svc_key_id_t*) {
    return PSA_ERROR_NOT_SUPPORTED;
}
psa_status_t psa_export_public_key(mbedtls_svc_key_id_t, uint8_t*, size_t, size_t* data_length) {
    if (data_length != nullptr) *data_length = 0;
    return PSA_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
