# Sourced by the scripts that take MIT krb5 release tarballs
# (krb5-VERSION.tar.gz with their SHA256SUMS): sets krb5_sources to the
# directory that holds them: QRL_KRB5_SOURCES when set, else ../shared/krb5
# beside the checkout TOP, else /work/shared/krb5 (where a checkout cloned
# elsewhere, such as under /tmp, finds the machine's copy).
#   krb5_sources_dir TOP
krb5_sources_dir() {
  if [ -n "${QRL_KRB5_SOURCES:-}" ]; then
    krb5_sources=$QRL_KRB5_SOURCES
  elif [ -d "$1/../shared/krb5" ]; then
    krb5_sources=$(cd "$1/../shared/krb5" && pwd)
  else
    krb5_sources=/work/shared/krb5
  fi
}
