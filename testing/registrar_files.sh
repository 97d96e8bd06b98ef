# shellcheck shell=bash
# The files of the test registrar (testing/registrar.cfg, Debian's
# kamailio), for the beds that run it: bed.sh's bed_registrar and the
# booted test's. Sourced, bash; each returns non-zero on failure and leaves
# the reason to its caller.

# registrar_config ADDRESS PORT DB TLS_PORT TLS_CONFIG MODULES: registrar.cfg
# filled in, on stdout. TLS_PORT is 0 and TLS_CONFIG anything without TLS.
registrar_config() {
  sed -e "s|@ADDRESS@|$1|g" -e "s|@PORT@|$2|" -e "s|@DB@|$3|" -e "s|@TLS_PORT@|$4|" -e "s|@TLS_CONFIG@|$5|" \
    -e "s|@MODULES@|$6|" "$(dirname "${BASH_SOURCE[0]}")/registrar.cfg"
}

# registrar_tls DIR ADDRESS [KIND [READ_DIR]]: in DIR (made 0700), a CA
# (ca.pem, ca.key), the registrar's key.pem and cert.pem, signed by it for
# ADDRESS and localhost, and tls.cfg, kamailio's TLS configuration that
# names them in READ_DIR (where the registrar finds DIR; DIR itself by
# default). With the KIND self-signed, the certificate is its own instead,
# for the same names; with other-name, it is the CA's, for
# elsewhere.example alone.
registrar_tls() {
  local dir=$1 name=$2 kind=${3:-} read_dir=${4:-$1} names=IP:$2,DNS:localhost
  [[ $kind != other-name ]] || name=elsewhere.example names=DNS:elsewhere.example
  mkdir -m 0700 "$dir" || return
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 1 \
    -subj "/CN=test bed CA" 2>/dev/null || return
  if [[ $kind == self-signed ]]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
      -subj "/CN=$name" -addext "subjectAltName=$names" 2>/dev/null || return
  else
    openssl req -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/csr.pem" -subj "/CN=$name" \
      2>/dev/null || return
    printf 'subjectAltName=%s\n' "$names" >"$dir/ext"
    openssl x509 -req -in "$dir/csr.pem" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -out "$dir/cert.pem" -days 1 -extfile "$dir/ext" 2>/dev/null || return
  fi
  {
    printf '[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n'
    printf 'private_key = %s\ncertificate = %s\n' "$read_dir/key.pem" "$read_dir/cert.pem"
    printf '[client:default]\nverify_certificate = no\nrequire_certificate = no\n'
  } >"$dir/tls.cfg"
}
